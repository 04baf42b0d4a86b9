// Seeking: one av_seek_frame per round, landing on a key packet at or before the target, also in
// inputs without an index (back-off), with the packets after it complete and in order.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/Demuxer/Demuxer.h"
#include "Tests/Host/Demuxer/DemuxerTestMedia.h"
#include "Tests/Support/TestMedia.h"

namespace Yoruna {
namespace Test {
namespace {

using Host::Demuxer;
using Host::DemuxerOptions;
typedef intrusive_ptr<IDataPacket> Packet;

const avTime kFarAway = std::numeric_limits<avTime>::max();

std::vector<Packet> ReadToEnd(Proc::IStreamRaw& stream) {
    std::vector<Packet> packets;
    while (Packet packet = stream.Read()) {
        packets.push_back(packet);
    }
    return packets;
}

// The packets read after a seek must be ffprobe's packets of that stream from the first one on,
// with none lost or repeated: the read-ahead of the seek is queued, not dropped.
void ExpectContiguousFromFirst(const std::vector<Packet>& got, const ProbeInfo& info, int stream) {
    ASSERT_FALSE(got.empty());
    const std::vector<ProbePacket> want = info.PacketsOf(stream);
    size_t start = 0;
    while (start < want.size() &&
           std::llabs(OnTimeline(want[start].dtsTime, info) - got[0]->GetDecodeTime()) > 1) {
        ++start;
    }
    ASSERT_LT(start, want.size()) << "first packet after the seek is not in the input";
    ASSERT_EQ(got.size(), want.size() - start) << "stream " << stream;
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k]->GetTime(), OnTimeline(want[start + k].ptsTime, info), 1)
            << "stream " << stream << " packet " << k;
        EXPECT_EQ(got[k]->GetAVPacket()->size, want[start + k].size);
    }
}

// The timeline time of the last key packet of `stream` at or before `target`.
avTime KeyAtOrBefore(const ProbeInfo& info, int stream, avTime target) {
    avTime best = AV_NOPTS_VALUE;
    for (const ProbePacket& packet : info.PacketsOf(stream)) {
        const avTime time = OnTimeline(packet.ptsTime, info);
        if (packet.key && time <= target && (best == AV_NOPTS_VALUE || time > best)) {
            best = time;
        }
    }
    return best;
}

avTime FirstKey(const ProbeInfo& info, int stream) {
    for (const ProbePacket& packet : info.PacketsOf(stream)) {
        if (packet.key) {
            return OnTimeline(packet.ptsTime, info);
        }
    }
    return AV_NOPTS_VALUE;
}

struct SeekCase {
    const char* name;
    std::string (*media)();
    avTime target;
    // An input with an index lands on the key packet that precedes the target; one without an
    // index lands at or before the target, at most this far before it.
    bool exactKey;
    avTime maxDistance;
};

class SeekBothStreamsTest : public ::testing::TestWithParam<SeekCase> {};

TEST_P(SeekBothStreamsTest, OneSeekLandsOnKeyAtOrBeforeTarget) {
    const SeekCase& c = GetParam();
    const std::string path = c.media();
    const ProbeInfo info = Probe(path);
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
    const intrusive_ptr<Proc::IStreamRaw> audio = demuxer->GetStream(1);
    // Read ahead so that audio packets are queued when the seek comes.
    for (int k = 0; k < 30; ++k) {
        ASSERT_TRUE(video->Read());
    }
    ASSERT_GT(audio->GetStatistic()["Queued"].GetInt64(), 0);

    const unsigned long long seeksBefore = demuxer->GetSeekCount();
    video->RequestSeek(c.target, nullptr);
    audio->RequestSeek(c.target, nullptr);
    EXPECT_TRUE(video->DoSeek());
    EXPECT_TRUE(audio->DoSeek());
    const unsigned long long seeks = demuxer->GetSeekCount() - seeksBefore;
    // The audio decodes from its pre-roll before the target (AAC: 200 ms), or from the video's
    // key packet where that lies earlier. Where the key lies later, the audio's packets come
    // from a seek before it, and the input returns to the key packet: three seeks instead of one.
    const avTime kAudioPreroll = 200000;
    const avTime key = c.exactKey ? KeyAtOrBefore(info, 0, c.target) : AV_NOPTS_VALUE;
    const bool lookback = c.target > kAudioPreroll && key > c.target - kAudioPreroll;
    if (c.exactKey) {
        EXPECT_EQ(seeks, lookback ? 3u : 1u);
    } else {
        EXPECT_GE(seeks, 1u);
    }
    EXPECT_EQ(video->GetStatistic()["SeekRounds"].GetInt64(), 1);
    EXPECT_EQ(audio->GetStatistic()["SeekCalls"].GetInt64(), static_cast<long long>(seeks));

    const std::vector<Packet> videoPackets = ReadToEnd(*video);
    const std::vector<Packet> audioPackets = ReadToEnd(*audio);
    ASSERT_FALSE(videoPackets.empty());
    ASSERT_FALSE(audioPackets.empty());
    const Packet& first = videoPackets.front();
    EXPECT_TRUE(first->IsKeyFrame());
    // Unless the stream starts after the target (MPEG-TS video starts after its audio).
    EXPECT_LE(first->GetTime(), std::max(c.target, FirstKey(info, 0)));
    if (c.exactKey) {
        EXPECT_NEAR(first->GetTime(), KeyAtOrBefore(info, 0, c.target), 1);
    } else {
        EXPECT_GE(first->GetTime(), c.target - c.maxDistance);
    }
    // The queued audio from before the seek is gone (the contiguity below would fail). With an
    // index, audio starts at the video's key packet or at its pre-roll, whichever comes first;
    // MPEG-TS muxes audio ahead of the video.
    EXPECT_LE(audioPackets.front()->GetTime(), c.target);
    if (c.exactKey) {
        const avTime from = lookback ? c.target - kAudioPreroll : first->GetTime();
        EXPECT_LE(audioPackets.front()->GetTime(), std::max<avTime>(from, 0));
        EXPECT_GE(audioPackets.front()->GetTime(), from - 100000);
    }
    ExpectContiguousFromFirst(videoPackets, info, 0);
    ExpectContiguousFromFirst(audioPackets, info, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SeekBothStreamsTest,
    ::testing::Values(SeekCase{"Mp4Start", &AvMp4, 0, true, 0},
                      SeekCase{"Mp4OnKey", &AvMp4, 1000000, true, 0},
                      SeekCase{"Mp4MidGop", &AvMp4, 2500000, true, 0},
                      SeekCase{"Mp4NearEnd", &AvMp4, 3960000, true, 0},
                      SeekCase{"Mp4BeyondEnd", &AvMp4, 10000000, true, 0},
                      SeekCase{"TsStart", &AvTs, 0, false, 1000000},
                      SeekCase{"TsEarly", &AvTs, 500000, false, 1000000},
                      SeekCase{"TsMidGop", &AvTs, 1500000, false, 2000000},
                      SeekCase{"TsLate", &AvTs, 3300000, false, 2000000},
                      SeekCase{"TsBeyondEnd", &AvTs, 10000000, false, 10000000}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

TEST(DemuxerSeek, MpegTsWithoutIndexBacksOff) {
    // A plain seek of MPEG-TS lands on the packet at the target, which is rarely a key packet:
    // the first key packet after it lies after the target, so the demuxer must seek earlier.
    const std::string path = AvTs();
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
    const avTime target = 2500000;
    video->RequestSeek(target, nullptr);
    EXPECT_TRUE(video->DoSeek());
    EXPECT_GT(demuxer->GetSeekCount(), 1u);
    const Packet first = video->Read();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsKeyFrame());
    EXPECT_LE(first->GetTime(), target);
    // Skipped: the packets before the key packet, which a decoder cannot start with.
    EXPECT_GT(video->GetStatistic()["Dropped"].GetInt64(), 0);
}

struct FarCase {
    const char* name;
    std::string (*media)();
    avTime target;
};

class SeekFarBeyondEndTest : public ::testing::TestWithParam<FarCase> {};

// A target far beyond the end lands on the last key packet: libavformat's conversion of the time
// must not overflow (MP3's time base is finer than microseconds), and the back-off of an input
// without an index must come back from the end in a few steps, not one per doubling.
TEST_P(SeekFarBeyondEndTest, LandsOnTheLastKeyPacket) {
    const std::string path = GetParam().media();
    const ProbeInfo info = Probe(path);
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    for (unsigned i = 0; i < demuxer->GetStreamCount(); ++i) {
        demuxer->GetStream(i)->RequestSeek(GetParam().target, nullptr);
    }
    EXPECT_TRUE(demuxer->GetStream(0)->DoSeek());
    EXPECT_LE(demuxer->GetSeekCount(), 8u);
    const std::vector<Packet> packets = ReadToEnd(*demuxer->GetStream(0));
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front()->IsKeyFrame());
    const avTime lastKey = KeyAtOrBefore(info, 0, kFarAway);
    EXPECT_LE(packets.front()->GetTime(), lastKey);
    EXPECT_GE(packets.front()->GetTime(), lastKey - 1000000);
    ExpectContiguousFromFirst(packets, info, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SeekFarBeyondEndTest,
    ::testing::Values(FarCase{"Mp4", &AvMp4, kFarAway}, FarCase{"Ts", &AvTs, kFarAway},
                      FarCase{"TsHalfRange", &AvTs, kFarAway / 2},
                      // The only key packet is the first: the back-off reaches the start.
                      FarCase{"TsOneGop", &OneGopTs, kFarAway}, FarCase{"Mp3", &AudioMp3, kFarAway},
                      FarCase{"Mp3HalfRange", &AudioMp3, kFarAway / 2}),
    [](const ::testing::TestParamInfo<FarCase>& info) { return std::string(info.param.name); });

TEST(DemuxerSeek, InputWithoutTimestampsStartsAgainAtItsFirstByte) {
    // A raw h264 stream has no timestamps, so libavformat cannot seek it by time (and its
    // attempt reads to the end); every target lies at or after the start.
    const std::string path = RawH264();
    const ProbeInfo info = Probe(path);
    const std::vector<ProbePacket> want = info.PacketsOf(0);
    ASSERT_FALSE(want.empty());
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(video->Read());
    }
    for (const avTime target : {avTime(0), avTime(2000000)}) {
        SCOPED_TRACE("target " + std::to_string(target));
        video->RequestSeek(target, nullptr);
        EXPECT_TRUE(video->DoSeek());
        const std::vector<Packet> packets = ReadToEnd(*video);
        ASSERT_EQ(packets.size(), want.size());
        EXPECT_TRUE(packets.front()->IsKeyFrame());
        for (size_t k = 0; k < packets.size(); ++k) {
            EXPECT_EQ(packets[k]->GetAVPacket()->size, want[k].size) << "packet " << k;
            // The derived decode times count again from the start (25 fps).
            EXPECT_EQ(packets[k]->GetDecodeTime(), static_cast<avTime>(k) * 40000)
                << "packet " << k;
        }
    }
}

TEST(DemuxerSeek, ReadAheadOfTheSeekStaysWithinTheQueueBound) {
    // The MPEG-TS video has its first key packet a second after the landing point, and the
    // demuxer reads ahead for it. With a small bound the seeking audio stream must not lose
    // the first packets after the seek to its own queue bound.
    const std::string path = AvTs();
    const ProbeInfo info = Probe(path);
    DemuxerOptions options;
    options.maxQueuedPackets = 8;
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path, options);
    const intrusive_ptr<Proc::IStreamRaw> audio = demuxer->GetStream(1);
    const avTime target = 2500000;
    audio->RequestSeek(target, nullptr);
    EXPECT_TRUE(audio->DoSeek());
    EXPECT_EQ(audio->GetStatistic()["Dropped"].GetInt64(), 0);
    const std::vector<Packet> packets = ReadToEnd(*audio);
    ASSERT_FALSE(packets.empty());
    EXPECT_LE(packets.front()->GetTime(), target);
    ExpectContiguousFromFirst(packets, info, 1);
}

TEST(DemuxerSeek, EachRequestAfterADoneRoundStartsANewOne) {
    const std::string path = AvMp4();
    const ProbeInfo info = Probe(path);
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
    const intrusive_ptr<Proc::IStreamRaw> audio = demuxer->GetStream(1);

    video->RequestSeek(2500000, nullptr);
    EXPECT_TRUE(video->DoSeek());
    EXPECT_TRUE(video->DoSeek());  // the same round
    EXPECT_EQ(demuxer->GetSeekCount(), 1u);

    // Read before DoSeek: the pending round is performed first. Audio seeking alone seeks 200 ms
    // before its target, for the codec's pre-roll; the input lands at the key packet before that,
    // and the video, not seeking, goes on from there.
    audio->RequestSeek(1000000, nullptr);
    const Packet packet = audio->Read();
    ASSERT_TRUE(packet);
    EXPECT_LE(packet->GetTime(), 1000000 - 200000);
    EXPECT_TRUE(audio->DoSeek());
    EXPECT_EQ(demuxer->GetSeekCount(), 2u);
    const Packet key = video->Read();
    ASSERT_TRUE(key);
    EXPECT_NEAR(key->GetTime(), KeyAtOrBefore(info, 0, 1000000 - 200000), 1);
    EXPECT_GE(packet->GetTime(), key->GetTime() - 100000);

    // No request: nothing to do.
    const intrusive_ptr<Demuxer> other = Demuxer::Open(path);
    EXPECT_TRUE(other->GetStream(0)->DoSeek());
    EXPECT_EQ(other->GetSeekCount(), 0u);
    EXPECT_TRUE(other->GetStream(0)->GetSeekResult());
}

// A seek of a subtitle stream in Matroska looks back for events that began before where the input
// lands and are still shown at the target. The cues list each event, so the look-back reads only
// from the first event that begins in the 10 s before the target to the last one, and nothing
// where no event begins there; the event still shown comes first all the same.
// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=30 -i lookback.srt -map 0 -map 1
//        -c:v libx264 -g 25 -c:s subrip demuxer-lookback.mkv
//   (events 1.0-1.4 s, 4.0-13.0 s, 12.5-12.9 s and 16.0-16.4 s; a key picture each second)
struct LookbackCase {
    const char* name;
    avTime target;
    avTime shown;  // the first subtitle packet after the seek
    // The events that begin in the 10 s before the target (none: 0, 0).
    avTime firstEvent;
    avTime lastEvent;
};

std::ostream& operator<<(std::ostream& out, const LookbackCase& c) {
    return out << c.name;
}

class SubtitleLookbackTest : public ::testing::TestWithParam<LookbackCase> {};

TEST_P(SubtitleLookbackTest, ReadsFromTheFirstEventOfTheWindowToTheLast) {
    const LookbackCase& c = GetParam();
    const std::string srt = WriteFile("demuxer-lookback.srt",
                                      "1\n00:00:01,000 --> 00:00:01,400\nA\n\n"
                                      "2\n00:00:04,000 --> 00:00:13,000\nB\n\n"
                                      "3\n00:00:12,500 --> 00:00:12,900\nC\n\n"
                                      "4\n00:00:16,000 --> 00:00:16,400\nD\n\n");
    const std::string path = MakeMedia(
        "demuxer-lookback.mkv", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=30 -i '" + srt +
                                    "' -map 0 -map 1 -c:v libx264 -g 25 -c:s subrip");
    ASSERT_FALSE(path.empty());
    const ProbeInfo info = Probe(path);
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<Proc::IStreamRaw> subtitles = demuxer->GetStream(1);
    subtitles->RequestSeek(c.target, nullptr);
    EXPECT_TRUE(subtitles->DoSeek());
    const long long read = subtitles->GetStatistic()["LookbackBytes"].GetInt64();
    const std::vector<Packet> packets = ReadToEnd(*subtitles);
    if (c.shown == AV_NOPTS_VALUE) {
        EXPECT_TRUE(packets.empty());
    } else {
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.front()->GetTime(), c.shown);
    }
    // The packets from the key picture before the first event (its cluster starts there) to the
    // picture after the last one.
    long long window = 0;
    if (c.firstEvent != c.lastEvent || c.firstEvent != 0) {
        for (const ProbePacket& packet : info.packets) {
            const avTime time = OnTimeline(packet.ptsTime, info);
            if (time >= c.firstEvent - 1000000 && time <= c.lastEvent + 200000) {
                window += packet.size;
            }
        }
    }
    EXPECT_LE(read, window);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SubtitleLookbackTest,
    ::testing::Values(
        // The long event is shown at the target; the cluster of its start is read.
        LookbackCase{"LongEventShown", 12200000, 4000000, 4000000, 4000000},
        // Two events begin in the window, neither is still shown.
        LookbackCase{"TwoEventsOver", 14000000, 16000000, 4000000, 12500000},
        LookbackCase{"NearTheStart", 3000000, 4000000, 1000000, 1000000},
        // No event begins in the window: nothing is read, and none comes after the target.
        LookbackCase{"NoEventInTheWindow", 28000000, AV_NOPTS_VALUE, 0, 0}),
    [](const ::testing::TestParamInfo<LookbackCase>& info) {
        return std::string(info.param.name);
    });

// A key packet known only by its decode time (AVI) is shown after the B-pictures that follow it
// in decoding: a target on one of those needs the key packet before; a target after it (and after
// the picture the codec holds back) starts at it, not a group of pictures earlier.
// BFramesAvi: key packets at decode times 0.40, 0.88 and 1.36 s, each followed by two such
// B-pictures, so shown at 0.48, 0.96 and 1.44 s.
struct DecodeTimeKeyCase {
    const char* name;
    avTime target;
    avTime keyDecodeTime;  // of the first packet after the seek; AV_NOPTS_VALUE: earlier than 0.88
};

std::ostream& operator<<(std::ostream& out, const DecodeTimeKeyCase& c) {
    return out << c.name;
}

class DecodeTimeKeyTest : public ::testing::TestWithParam<DecodeTimeKeyCase> {};

TEST_P(DecodeTimeKeyTest, StartsAtTheKeyPacketShownBeforeTheTarget) {
    const DecodeTimeKeyCase& c = GetParam();
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(BFramesAvi());
    const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
    video->RequestSeek(c.target, nullptr);
    EXPECT_TRUE(video->DoSeek());
    const Packet first = video->Read();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsKeyFrame());
    if (c.keyDecodeTime == AV_NOPTS_VALUE) {
        EXPECT_LT(first->GetDecodeTime(), 880000);
    } else {
        EXPECT_EQ(first->GetDecodeTime(), c.keyDecodeTime);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DecodeTimeKeyTest,
    ::testing::Values(DecodeTimeKeyCase{"OnAPictureShownBeforeTheKey", 950000, AV_NOPTS_VALUE},
                      DecodeTimeKeyCase{"OneFrameAfterTheKeyIsShown", 1000000, 880000},
                      DecodeTimeKeyCase{"SixFramesAfterTheKeyIsShown", 1700000, 1360000}),
    [](const ::testing::TestParamInfo<DecodeTimeKeyCase>& info) {
        return std::string(info.param.name);
    });

// Every picture of an intra codec in AVI is a key packet at 25 fps (1/25 s units): a target in the
// second half of a picture, or just before the next, lands on the picture covering it (one seek,
// no back-off), not on the next picture's packet a second's reading before the target.
// ffmpeg -f lavfi -i testsrc=size=64x48:rate=25:duration=2 -c:v mjpeg demuxer-intra.avi
TEST(DemuxerSeek, IntraAviLandsOnThePictureCoveringTheTarget) {
    const std::string path = MakeMedia(
        "demuxer-intra.avi", "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -c:v mjpeg");
    ASSERT_FALSE(path.empty());
    const struct {
        avTime target;
        avTime decodeTime;
    } cases[] = {{1500000, 1480000}, {1519999, 1480000}, {1520000, 1520000}, {1000000, 1000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
        const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
        video->RequestSeek(c.target, nullptr);
        EXPECT_TRUE(video->DoSeek());
        const Packet first = video->Read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->GetDecodeTime(), c.decodeTime);
        EXPECT_EQ(video->GetStatistic()["SeekCalls"].GetInt64(), 1);
    }
}

}  // namespace
}  // namespace Test
}  // namespace Yoruna
