// Reading packets: order, times on the host's timeline, queueing between streams, statistics.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Host/Demuxer/Demuxer.h"
#include "Tests/Host/Demuxer/DemuxerTestMedia.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Yoruna {
namespace Test {
namespace {

using Host::Demuxer;
using Host::DemuxerOptions;
// A null Packet is what Read answers once a stream has no more to give, so the loops below can use
// the pointer itself as their end condition.
typedef intrusive_ptr<IDataPacket> Packet;
// The outer index is the stream index; the inner order is the order in which Read delivered the
// packets.
typedef std::vector<std::vector<Packet>> PacketsByStream;

const AVRational kMicroseconds = {1, 1000000};

// Each stream's packets must be ffprobe's packets of that stream, in order: same flags and
// sizes, microsecond times moved to the timeline, AVPacket times moved by the same offset.
void ExpectSameAsProbe(const std::vector<Packet>& got, const ProbeInfo& info, int stream) {
    // The probe is the reference here: packets are compared by position, so one lost, repeated or
    // swapped packet shows up in what follows.
    const std::vector<ProbePacket> want = info.PacketsOf(stream);
    // A fatal failure leaves only this helper, not the calling test. It has to come before the
    // loop, which indexes want with positions taken from got.
    ASSERT_EQ(got.size(), want.size()) << "stream " << stream;
    const AVRational timeBase = info.streams.at(stream).timeBase;
    // An input with an unknown start time is not shifted, so its offset becomes 0.
    const avTime start = info.startTime == AV_NOPTS_VALUE ? 0 : info.startTime;
    // The offset is converted to whole ticks once and then subtracted, so pts and dts can be
    // compared exactly. A start of 1400000 us in a 1/90000 time base gives 126000 ticks.
    const int64_t offset = av_rescale_q(start, kMicroseconds, timeBase);
    for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE("stream " + std::to_string(stream) + " packet " + std::to_string(k));
        const AVPacket* packet = got[k]->GetAVPacket();
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->stream_index, stream);
        EXPECT_EQ(packet->size, want[k].size);
        EXPECT_EQ(got[k]->IsKeyFrame(), want[k].key);
        // An unknown timestamp must stay unknown. Subtracting the offset from AV_NOPTS_VALUE, the
        // smallest int64_t, would overflow or pass for a real time.
        EXPECT_EQ(packet->pts,
                  want[k].pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : want[k].pts - offset);
        EXPECT_EQ(packet->dts,
                  want[k].dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : want[k].dts - offset);
        // Microsecond times are rounded from ticks, and the two sides may round at different
        // points, hence the tolerance of 1 us.
        EXPECT_NEAR(got[k]->GetTime(), OnTimeline(want[k].ptsTime, info), 1);
        EXPECT_NEAR(got[k]->GetDecodeTime(), OnTimeline(want[k].dtsTime, info), 1);
        // Ticks become microseconds in floating point, so nothing is cut off before the
        // comparison: 512 ticks of 1/12800 s give 40000 us.
        EXPECT_NEAR(got[k]->GetDuration(),
                    1e6 * want[k].duration * timeBase.num / static_cast<double>(timeBase.den), 1);
    }
}

// How the two streams of an input are read.
enum class Pattern { StreamAfterStream, Alternating, Bursts, Threads };

// Reads every stream until it answers null and returns the packets by stream. While one stream is
// read, the packets of the other wait in its queue, so the result is complete only if the
// demuxer's queue bounds can hold them.
PacketsByStream ReadAll(Demuxer& demuxer, Pattern pattern) {
    const unsigned count = demuxer.GetStreamCount();
    // The outer vector gets its full size before any thread starts. Each thread then appends to
    // its own inner vector, and no element moves, so the results need no lock.
    PacketsByStream result(count);
    if (pattern == Pattern::Threads) {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < count; ++i) {
            // The index is captured by value because the loop goes on changing it; demuxer and
            // result are captured by reference and outlive the threads because of the join below.
            threads.emplace_back([&demuxer, &result, i] {
                const intrusive_ptr<Proc::IStreamRaw> stream = demuxer.GetStream(i);
                while (Packet packet = stream->Read()) {
                    result[i].push_back(packet);
                }
            });
        }
        // Every thread must have finished before result is returned, since they write into it.
        for (std::thread& thread : threads) {
            thread.join();
        }
        return result;
    }
    if (pattern == Pattern::StreamAfterStream) {
        for (unsigned i = 0; i < count; ++i) {
            while (Packet packet = demuxer.GetStream(i)->Read()) {
                result[i].push_back(packet);
            }
        }
        return result;
    }
    // Alternating: one packet of each stream in turn; Bursts: three of the first stream for one
    // of each other.
    std::vector<bool> ended(count, false);
    // Runs until each stream has answered null once. A stream that ended early is skipped while
    // the others are read on.
    while (std::find(ended.begin(), ended.end(), false) != ended.end()) {
        for (unsigned i = 0; i < count; ++i) {
            const int burst = pattern == Pattern::Bursts && i == 0 ? 3 : 1;
            // The end flag is tested before each read of a burst, so a burst of three stops at the
            // first null instead of reading past it.
            for (int b = 0; b < burst && !ended[i]; ++b) {
                Packet packet = demuxer.GetStream(i)->Read();
                if (packet) {
                    result[i].push_back(packet);
                } else {
                    ended[i] = true;
                }
            }
        }
    }
    return result;
}

// The parameter pairs a function that yields the input's path with a reading pattern. The function
// is called in the test body, not while the tests are being registered.
class ReadPatternTest : public ::testing::TestWithParam<std::tuple<std::string (*)(), Pattern>> {};

TEST_P(ReadPatternTest, EachStreamGetsItsPacketsInOrder) {
    const std::string path = std::get<0>(GetParam())();
    ASSERT_FALSE(path.empty());
    const ProbeInfo info = Probe(path);
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    // Fatal because the loop below indexes exactly two streams.
    ASSERT_EQ(demuxer->GetStreamCount(), 2u);
    const PacketsByStream packets = ReadAll(*demuxer, std::get<1>(GetParam()));
    for (int i = 0; i < 2; ++i) {
        ExpectSameAsProbe(packets[i], info, i);
        // At the end the stream keeps answering null.
        EXPECT_FALSE(demuxer->GetStream(i)->Read());
    }
}

// Two inputs combined with four patterns give eight tests, so each container is read in each
// order.
INSTANTIATE_TEST_SUITE_P(Inputs, ReadPatternTest,
                         ::testing::Combine(::testing::Values(&AvMp4, &AvTs),
                                            ::testing::Values(Pattern::StreamAfterStream,
                                                              Pattern::Alternating, Pattern::Bursts,
                                                              Pattern::Threads)));

TEST(DemuxerTimeline, MpegTsStartsAtZeroAndKeepsStreamOffsets) {
    const std::string path = AvTs();
    const ProbeInfo info = Probe(path);
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    // The muxer's clock starts near 1.4 s; the timeline still starts at 0.
    ASSERT_GE(demuxer->GetFormatContext()->start_time, 1400000);
    const PacketsByStream packets = ReadAll(*demuxer, Pattern::Alternating);
    // The lowest time of each stream is searched for, not taken from its first packet: packets
    // come in decoding order, and with B-pictures a later packet can have an earlier presentation
    // time.
    avTime first[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(packets[i].empty());
        first[i] = packets[i].front()->GetTime();
        for (const Packet& packet : packets[i]) {
            first[i] = std::min(first[i], packet->GetTime());
            // The AVPacket's own pts is on the same timeline, in the stream's time base.
            const AVRational timeBase = info.streams[i].timeBase;
            // The AVPacket's pts is in whole ticks. One tick of the 90 kHz MPEG-TS clock is about
            // 11.1 us, so a tolerance of 12 allows a difference of one tick.
            EXPECT_NEAR(av_rescale_q(packet->GetAVPacket()->pts, timeBase, kMicroseconds),
                        packet->GetTime(), 12);
        }
    }
    // Whichever stream begins first defines zero, and it must be hit exactly.
    EXPECT_EQ(std::min(first[0], first[1]), 0);
    // Both streams must be moved by the same amount. Starting each of them at zero would pass a
    // per-stream check but lose the offset between audio and video.
    EXPECT_NEAR(first[0] - first[1], info.streams[0].startTime - info.streams[1].startTime, 1);
}

TEST(DemuxerTimeline, RawStreamCountsDecodeTimesFromZeroAtItsFrameRate) {
    // libavformat gives the packets of a raw h264 stream neither pts nor dts; the demuxer derives
    // decode times at 25 fps from the start, and leaves the presentation times unknown.
    const std::string path = RawH264();
    const ProbeInfo info = Probe(path);
    const std::vector<ProbePacket> want = info.PacketsOf(0);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(want.front().dts, AV_NOPTS_VALUE) << "the input has timestamps after all";
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const PacketsByStream packets = ReadAll(*demuxer, Pattern::StreamAfterStream);
    ASSERT_EQ(packets[0].size(), want.size());
    for (size_t k = 0; k < packets[0].size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        const Packet& packet = packets[0][k];
        // One picture at 25 fps lasts 40000 us, so packet 3 must be at 120000.
        EXPECT_EQ(packet->GetDecodeTime(), static_cast<avTime>(k) * 40000);
        EXPECT_EQ(packet->GetTime(), AV_NOPTS_VALUE);
        const AVPacket* av = packet->GetAVPacket();
        EXPECT_EQ(av->pts, AV_NOPTS_VALUE);
        // The derived time must also be written into the AVPacket, in the stream's time base, and
        // name the same moment as GetDecodeTime.
        EXPECT_EQ(av_rescale_q(av->dts, info.streams[0].timeBase, kMicroseconds),
                  packet->GetDecodeTime());
    }
}

// One case of a queue bound: one stream is read to its end while the other one fills its queue
// under these limits.
struct BoundCase {
    const char* name;
    size_t packets;  // DemuxerOptions
    size_t bytes;
    unsigned read;  // the stream read to its end
    unsigned kept;  // the stream whose packets queue up meanwhile
};

class QueueBoundTest : public ::testing::TestWithParam<BoundCase> {};

// A stream that is not read keeps only its newest packets, within both bounds (at least one).
TEST_P(QueueBoundTest, KeepsTheNewestPacketsWithinTheBounds) {
    const BoundCase& c = GetParam();
    const std::string path = AvMp4();
    const ProbeInfo info = Probe(path);
    DemuxerOptions options;
    options.maxQueuedPackets = c.packets;
    options.maxQueuedBytes = c.bytes;
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path, options);
    const intrusive_ptr<Proc::IStreamRaw> read = demuxer->GetStream(c.read);
    const intrusive_ptr<Proc::IStreamRaw> kept = demuxer->GetStream(c.kept);
    const std::vector<ProbePacket> want = info.PacketsOf(static_cast<int>(c.kept));
    // The largest packet matters because a queue keeps its newest packet even when that packet
    // alone exceeds the byte bound.
    int largest = 0;
    for (const ProbePacket& packet : want) {
        largest = std::max(largest, packet.size);
    }
    size_t readCount = 0;
    // Reading one stream to its end passes the other stream's packets through its queue. The
    // bounds are checked after each read, so they must hold all along and not just at the end.
    while (read->Read()) {
        ++readCount;
        const Core::Property statistic = kept->GetStatistic();
        EXPECT_LE(static_cast<size_t>(statistic["Queued"].GetInt64()), c.packets);
        EXPECT_LE(static_cast<size_t>(statistic["QueuedBytes"].GetInt64()),
                  std::max(c.bytes, static_cast<size_t>(largest)));
    }
    EXPECT_EQ(readCount, info.PacketsOf(static_cast<int>(c.read)).size());

    // The longest tail of the stream's packets within both bounds.
    size_t count = 0;
    size_t bytes = 0;
    // Counts back from the newest packet, which is accepted whatever its size. With a bound of
    // 1500 bytes and sizes 900, 700, 500 from the newest back, 900 is taken, 900 + 700 = 1600
    // exceeds the bound, and count stays 1.
    while (count < want.size()) {
        const size_t size = static_cast<size_t>(want[want.size() - 1 - count].size);
        if (count > 0 && (count + 1 > c.packets || bytes + size > c.bytes)) {
            break;
        }
        ++count;
        bytes += size;
    }
    // If everything fitted, the checks below would pass without any packet having been dropped.
    ASSERT_LT(count, want.size()) << "the bounds drop nothing";
    EXPECT_EQ(kept->GetStatistic()["Dropped"].GetInt64(),
              static_cast<long long>(want.size() - count));
    std::vector<Packet> got;
    while (Packet packet = kept->Read()) {
        got.push_back(packet);
    }
    ASSERT_EQ(got.size(), count);
    for (size_t k = 0; k < got.size(); ++k) {
        // Maps the k-th packet read to the tail of the list: with 100 packets and 8 kept, got[0]
        // is compared with want[92].
        const ProbePacket& expected = want[want.size() - count + k];
        EXPECT_NEAR(got[k]->GetTime(), OnTimeline(expected.ptsTime, info), 1);
        EXPECT_EQ(got[k]->GetAVPacket()->size, expected.size);
    }
}

// Switches one bound off, so that a case tests the other bound alone.
const size_t kUnbounded = std::numeric_limits<size_t>::max();

INSTANTIATE_TEST_SUITE_P(Bounds, QueueBoundTest,
                         ::testing::Values(BoundCase{"AudioByCount", 8, kUnbounded, 0, 1},
                                           BoundCase{"VideoByBytes", kUnbounded, 30000, 1, 0},
                                           // A bound below one packet still keeps the newest.
                                           BoundCase{"VideoBelowOnePacket", kUnbounded, 1, 1, 0}),
                         [](const ::testing::TestParamInfo<BoundCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(DemuxerStream, AttachedPictureEndsAfterItsPacketWithoutReadingTheInput) {
    // Cover art is one packet, given again after every seek; looking for a second one would
    // read the whole input and push the audio out of its queue.
    const std::string path = CoverMp3();
    const ProbeInfo info = Probe(path);
    DemuxerOptions options;
    options.maxQueuedPackets = 4;
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path, options);
    const intrusive_ptr<Proc::IStreamRaw> audio = demuxer->GetStream(0);
    const intrusive_ptr<Proc::IStreamRaw> cover = demuxer->GetStream(1);
    const size_t audioPackets = info.PacketsOf(0).size();
    // With no more audio packets than the queue holds, an unwanted read through the input would
    // drop nothing and go unnoticed.
    ASSERT_GT(audioPackets, 4u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 1) {
            // Both streams request the seek before either performs it, so that the cover and the
            // audio both start again from the beginning.
            audio->RequestSeek(0, nullptr);
            cover->RequestSeek(0, nullptr);
            EXPECT_TRUE(cover->DoSeek());
        }
        const Packet picture = cover->Read();
        ASSERT_TRUE(picture);
        EXPECT_GT(picture->GetAVPacket()->size, 0);
        EXPECT_FALSE(cover->Read());
        EXPECT_FALSE(cover->Read());
        // This is the proof that the two null answers did not read on: the audio would have
        // overflowed its queue of four packets.
        EXPECT_EQ(audio->GetStatistic()["Dropped"].GetInt64(), 0);
        size_t count = 0;
        while (audio->Read()) {
            ++count;
        }
        // The full count is expected in both rounds, so the seek must bring back all the audio as
        // well as the picture.
        EXPECT_EQ(count, audioPackets);
    }
}

TEST(DemuxerStream, PositionAndStatisticsFollowTheDeliveredPackets) {
    const std::string path = AvMp4();
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
    // Before the first delivery there is no position, and that is reported as unknown instead of
    // 0, which would be a valid time.
    EXPECT_EQ(video->GetPosition(), AV_NOPTS_VALUE);
    long long bytes = 0;
    for (int k = 0; k < 10; ++k) {
        const Packet packet = video->Read();
        ASSERT_TRUE(packet);
        bytes += packet->GetAVPacket()->size;
        EXPECT_EQ(video->GetPosition(), packet->GetTime());
    }
    const Core::Property statistic = video->GetStatistic();
    EXPECT_EQ(statistic.GetType(), PROPERTY_TYPE_CONTAINER);
    EXPECT_EQ(statistic["Stream"].GetInt64(), 0);
    EXPECT_EQ(statistic["Packets"].GetInt64(), 10);
    EXPECT_EQ(statistic["Bytes"].GetInt64(), bytes);
    // The audio read meanwhile is queued, not delivered.
    const Core::Property audio = demuxer->GetStream(1)->GetStatistic();
    EXPECT_EQ(audio["Packets"].GetInt64(), 0);
    EXPECT_GT(audio["Queued"].GetInt64(), 0);
    EXPECT_EQ(demuxer->GetStream(1)->GetPosition(), AV_NOPTS_VALUE);
}

TEST(DemuxerStream, TerminateStopsReadingUntilTheNextSeek) {
    const std::string path = AvMp4();
    const ProbeInfo info = Probe(path);
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(video->Read());
    }
    video->Terminate();
    EXPECT_TRUE(video->IsTerminated());
    // Read twice to show that termination lasts, and is not used up by the first null.
    EXPECT_FALSE(video->Read());
    EXPECT_FALSE(video->Read());
    // The other stream of the input is not affected.
    EXPECT_FALSE(demuxer->GetStream(1)->IsTerminated());
    EXPECT_TRUE(demuxer->GetStream(1)->Read());

    video->RequestSeek(0, nullptr);
    // The request alone ends the termination; DoSeek has not run yet.
    EXPECT_FALSE(video->IsTerminated());
    EXPECT_TRUE(video->DoSeek());
    const Packet packet = video->Read();
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->IsKeyFrame());
    // Reading starts again at the stream's first packet, not at the sixth, where it had stopped.
    EXPECT_NEAR(packet->GetTime(), OnTimeline(info.PacketsOf(0).front().ptsTime, info), 1);
}

TEST(DemuxerStream, ReleaseInternalDataDropsOnlyThatStreamsQueue) {
    const std::string path = AvMp4();
    const ProbeInfo info = Probe(path);
    const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(path);
    const intrusive_ptr<Proc::IStreamRaw> video = demuxer->GetStream(0);
    const intrusive_ptr<Proc::IStreamRaw> audio = demuxer->GetStream(1);
    // Reading only video makes the demuxer queue the audio packets it meets on the way.
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(video->Read());
    }
    const long long queued = audio->GetStatistic()["Queued"].GetInt64();
    ASSERT_GT(queued, 0);
    audio->ReleaseInternalData();
    EXPECT_EQ(audio->GetStatistic()["Queued"].GetInt64(), 0);

    // Audio goes on after what was dropped; video goes on unchanged.
    const std::vector<ProbePacket> audioWant = info.PacketsOf(1);
    const Packet next = audio->Read();
    ASSERT_TRUE(next);
    // No audio had been read, so the queue held the stream's first packets, and the next one has
    // the index queued: after 30 released packets, it is number 30 counted from 0.
    EXPECT_NEAR(next->GetTime(), OnTimeline(audioWant.at(queued).ptsTime, info), 1);
    const Packet nextVideo = video->Read();
    ASSERT_TRUE(nextVideo);
    // Packets 0 to 19 were read above, so number 20 must follow without a gap.
    EXPECT_NEAR(nextVideo->GetTime(), OnTimeline(info.PacketsOf(0).at(20).ptsTime, info), 1);
}

// A copy of `source` with one byte in every 101 flipped after its first `keep` bytes and before
// its last `keepTail` bytes (headers and the MP4 index stay readable).
std::string Damaged(const std::string& source, const std::string& name, size_t keep,
                    size_t keepTail) {
    std::ifstream in(source, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The condition adds keepTail to k instead of subtracting it from the size, which would wrap
    // around for data shorter than the tail.
    for (size_t k = keep; k + keepTail < data.size(); k += 101) {
        // XOR with a value other than zero is sure to change the byte, whatever it was.
        data[k] = static_cast<char>(data[k] ^ 0x5a);
    }
    return WriteFile(name, data);
}

std::string DamagedTs() {
    // MPEG-TS has no index at its end to preserve, so the damage may run to the last byte.
    return Damaged(AvTs(), "demuxer-damaged.ts", 4096, 0);
}
std::string DamagedMp4() {
    return Damaged(AvMp4(), "demuxer-damaged.mp4", 4096, 16384);
}

class DamagedInputTest : public ::testing::TestWithParam<std::string (*)()> {};

// Damaged data must end reading and seeking normally: no fault, no endless loop.
TEST_P(DamagedInputTest, ReadsAndSeeksToTheEnd) {
    intrusive_ptr<Demuxer> demuxer;
    try {
        demuxer = Demuxer::Open(GetParam()());
    } catch (const Host::DemuxerException&) {
        return;  // refusing the input is fine too
    }
    // The targets are the start, a point inside, one past the end, one before the start, an
    // unknown time and the largest time. The last two put the seek arithmetic at the limits of its
    // type.
    const avTime targets[] = {0,        2000000,        10000000,
                              -5000000, AV_NOPTS_VALUE, std::numeric_limits<avTime>::max()};
    for (const avTime target : targets) {
        // All streams make their request before the first DoSeek, so that they can share one
        // round.
        for (unsigned i = 0; i < demuxer->GetStreamCount(); ++i) {
            demuxer->GetStream(i)->RequestSeek(target, nullptr);
        }
        for (unsigned i = 0; i < demuxer->GetStreamCount(); ++i) {
            // The result is ignored because a seek in damaged data may fail; it just has to
            // return.
            demuxer->GetStream(i)->DoSeek();
        }
        const PacketsByStream packets = ReadAll(*demuxer, Pattern::Alternating);
        size_t total = 0;
        for (const std::vector<Packet>& stream : packets) {
            total += stream.size();
            for (const Packet& packet : stream) {
                EXPECT_GE(packet->GetDuration(), 0);
            }
        }
        // Only a seek to the start must yield packets. For the other targets, an empty result is
        // acceptable.
        if (target == 0) {
            EXPECT_GT(total, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedInputTest, ::testing::Values(&DamagedTs, &DamagedMp4));

}  // namespace
}  // namespace Test
}  // namespace Yoruna
