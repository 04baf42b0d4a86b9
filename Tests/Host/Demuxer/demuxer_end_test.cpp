// Where streams end on the timeline (GetDuration): the stated end where it is plausible, else the
// end of the stream's last packet; still images last one picture. Each row is checked against
// ffprobe's own reading of the same input.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

const AVRational kMicroseconds = {1, 1000000};

// What ffprobe shows of one stream's end, on the demuxer's timeline.
struct ProbedEnd {
    avTime stated = AV_NOPTS_VALUE;     // own start plus own duration, else the input's duration
    avTime lastStart = AV_NOPTS_VALUE;  // the packet with the greatest time
    avTime lastEnd = AV_NOPTS_VALUE;
};

ProbedEnd ProbeEnd(const ProbeInfo& info, int index) {
    ProbedEnd end;
    const ProbeStream& stream = info.streams.at(index);
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        const avTime start =
            stream.startTime == AV_NOPTS_VALUE ? 0 : OnTimeline(stream.startTime, info);
        end.stated = start + stream.duration;
    } else if (info.duration != AV_NOPTS_VALUE) {
        end.stated = info.duration;
    }
    avTime last = AV_NOPTS_VALUE;
    avTime previous = AV_NOPTS_VALUE;
    int64_t duration = 0;
    for (const ProbePacket& packet : info.PacketsOf(index)) {
        const avTime time = packet.ptsTime != AV_NOPTS_VALUE ? packet.ptsTime : packet.dtsTime;
        if (time == AV_NOPTS_VALUE) {
            continue;
        }
        if (last == AV_NOPTS_VALUE || time > last) {
            previous = last;
            last = time;
            duration = packet.duration;
        } else if (time < last && (previous == AV_NOPTS_VALUE || time > previous)) {
            previous = time;
        }
    }
    if (last == AV_NOPTS_VALUE) {
        return end;
    }
    end.lastStart = OnTimeline(last, info);
    if (duration > 0) {
        end.lastEnd = end.lastStart + av_rescale_q(duration, stream.timeBase, kMicroseconds);
    } else if (previous != AV_NOPTS_VALUE) {
        end.lastEnd = end.lastStart + (last - previous);
    }
    return end;
}

enum class Want {
    Stated,      // the stated end lies within the last packet
    LastPacket,  // the stated end is missing, before the last packet's start or after its end
    Guessed,     // the stated end is a bit-rate guess within the last packet: the packet's end
    Exact,       // the end FFmpeg decodes to, given in the row (the last packet's end padding cut)
    Unknown,     // no stated end and no timestamps to find one
    OnePicture,  // a still image: one frame at 25 fps
    Input,       // cover art: the input's stated end, whatever its one packet says
};

struct EndCase {
    const char* name;
    std::string (*media)();
    int stream;
    Want want;
    avTime about;  // the end in round figures, for the reader (AV_NOPTS_VALUE: none)
};

class StreamEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(StreamEndTest, EndsWhereTheStreamsPacketsEnd) {
    const EndCase& c = GetParam();
    const std::string path = c.media();
    ASSERT_FALSE(path.empty());
    const ProbeInfo info = Probe(path);
    const ProbedEnd probed = ProbeEnd(info, c.stream);
    // Rounded packet times (Matroska's milliseconds) may end one unit before the stated end.
    const avTime tick =
        av_rescale_q_rnd(1, info.streams.at(c.stream).timeBase, kMicroseconds, AV_ROUND_UP);
    const avTime got = Demuxer::Open(path)->GetStream(c.stream)->GetDuration();
    SCOPED_TRACE("stated " + std::to_string(probed.stated) + ", last packet " +
                 std::to_string(probed.lastStart) + " to " + std::to_string(probed.lastEnd));
    switch (c.want) {
        case Want::Stated:
            // The row's input shows what the row claims: a stated end within the last packet.
            ASSERT_NE(probed.lastEnd, AV_NOPTS_VALUE);
            EXPECT_GT(probed.stated, probed.lastStart);
            EXPECT_LE(probed.stated, probed.lastEnd + tick);
            EXPECT_NEAR(got, probed.stated, 2);
            break;
        case Want::LastPacket:
            ASSERT_NE(probed.lastEnd, AV_NOPTS_VALUE);
            EXPECT_TRUE(probed.stated == AV_NOPTS_VALUE || probed.stated <= probed.lastStart ||
                        probed.stated > probed.lastEnd + tick);
            EXPECT_NEAR(got, probed.lastEnd, 2);
            break;
        case Want::Guessed:
            ASSERT_NE(probed.lastEnd, AV_NOPTS_VALUE);
            EXPECT_GT(probed.stated, probed.lastStart);
            EXPECT_LT(probed.stated, probed.lastEnd);
            EXPECT_NEAR(got, probed.lastEnd, 2);
            break;
        case Want::Exact:
            EXPECT_NEAR(got, c.about, 2);
            break;
        case Want::Unknown:
            EXPECT_EQ(probed.stated, AV_NOPTS_VALUE);
            EXPECT_EQ(got, AV_NOPTS_VALUE);
            break;
        case Want::Input:
            EXPECT_NEAR(got, probed.stated, 2);
            break;
        case Want::OnePicture:
            EXPECT_EQ(probed.stated, AV_NOPTS_VALUE);
            EXPECT_EQ(got, 40000);
            break;
    }
    if (c.about != AV_NOPTS_VALUE) {
        EXPECT_NEAR(got, c.about, 50000);
    }
}

const avTime kNone = AV_NOPTS_VALUE;

INSTANTIATE_TEST_SUITE_P(
    Inputs, StreamEndTest,
    ::testing::Values(
        // The containers of the other tests.
        EndCase{"Mp4Video", &AvMp4, 0, Want::Stated, 4000000},
        EndCase{"Mp4Audio", &AvMp4, 1, Want::Stated, 4000000},
        EndCase{"TsVideo", &AvTs, 0, Want::Stated, 4023222},
        EndCase{"OneGopTsVideo", &OneGopTs, 0, Want::Stated, 4023222},
        EndCase{"MkvVideo", &SubtitleMkv, 0, Want::Stated, 3000000},
        EndCase{"MkvSubtitle", &SubtitleMkv, 1, Want::Stated, 3000000},
        EndCase{"Avi", &BFramesAvi, 0, Want::Stated, 4000000},
        // Packet times in whole milliseconds: the last one ends at 999 ms, the stated end is 1 s.
        EndCase{"PcmMkv", &PcmMkv, 0, Want::Stated, 1000000},
        EndCase{"CoverArt", &CoverMp3, 1, Want::Input, kNone},
        EndCase{"RawH264", &RawH264, 0, Want::Unknown, kNone},
        // MP3 states the whole last frame after its priming, which the timeline starts after;
        // the last frame marks LAME's end padding, after which FFmpeg decodes nothing.
        EndCase{"Mp3", &AudioMp3, 0, Want::Exact, 4000000},
        EndCase{"Mp3BesideCover", &CoverMp3, 0, Want::Exact, 1000000},
        // Matroska's DiscardPadding on the last block: FFmpeg decodes 1.0075 s of the 1 s sine.
        EndCase{"OpusMkv", &OpusMkv, 0, Want::Exact, 1007500},
        // MPEG-PS leaves the presentation time out of the last picture's packet (a P picture
        // after B pictures): it ends one frame after its decode time, where FFmpeg's last
        // picture ends (0.54 s + 50 frames, on the timeline of the audio's start 0.529 s).
        EndCase{"MpegPsVideo", &MpegPs, 0, Want::Exact, 2010911},
        // A damaged time 10 s ahead a third into the input is no end: the pictures end at 4 s.
        EndCase{"TsTimeFarAhead", &TsTimeFarAhead, 0, Want::Exact, 4000000},
        // Ogg's last packet has its trimmed duration already.
        EndCase{"VorbisOgg", &VorbisOgg, 0, Want::Exact, 1000000},
        // Without a frame count MP3 states a guess from its bit rate, here 51 µs before the end.
        EndCase{"HeaderlessMp3", &HeaderlessMp3, 0, Want::Guessed, 2037551},
        // Raw frames timed by their count from the start; the stated ends are bit-rate guesses.
        EndCase{"RawAc3", &RawAc3, 0, Want::LastPacket, 2008000},
        EndCase{"RawAdts", &RawAdts, 0, Want::LastPacket, 2020000},
        // The same for E-AC-3 and DTS, whose ends a walk over their frame headers finds; their
        // bit-rate guesses happen to state the packets' end (63 frames of 32 ms, 188 of 512
        // samples).
        EndCase{"RawEac3", &RawEac3, 0, Want::Exact, 2016000},
        EndCase{"RawDts", &RawDts, 0, Want::Exact, 2005333},
        // 84 frames of 24 ms, which the bit-rate guess happens to state as well.
        EndCase{"RawMp2", &RawMp2, 0, Want::Exact, 2016000},
        // A cut MP3 ends in its partial last frame, not at the frame count's end.
        EndCase{"CutMp3", &CutMp3, 0, Want::LastPacket, 3710000},
        // Bytes that are no frame in the middle of an MP3 move nothing after them.
        EndCase{"ZerosInMp3", &ZerosInMp3, 0, Want::Exact, 4000000},
        // No stated end: the last event's end.
        EndCase{"Srt", &SubtitleSrt, 0, Want::LastPacket, 3000000},
        // MPEG-TS audio states an end before its last packet ends.
        EndCase{"TsAudio", &AvTs, 1, Want::LastPacket, 4040266},
        // A fragment from the middle states its absolute end (12 s for 6 s).
        EndCase{"FragmentCut", &FragmentCutMp4, 0, Want::LastPacket, 6000000},
        // Variable frame rate Matroska and NUT state the last picture's start.
        EndCase{"VfrMkv", &VfrMkv, 0, Want::LastPacket, 4001000},
        EndCase{"Nut", &VideoNut, 0, Want::LastPacket, 200000},
        // A file cut in half still states the whole.
        EndCase{"HalfMkv", &HalfMkv, 0, Want::LastPacket, kNone},
        // Still images: one picture.
        EndCase{"Png", &StillPng, 0, Want::OnePicture, kNone},
        EndCase{"Jpeg", &StillJpeg, 0, Want::OnePicture, kNone},
        EndCase{"Bmp", &StillBmp, 0, Want::OnePicture, kNone},
        EndCase{"Gif", &OneFrameGif, 0, Want::Stated, 100000}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Without the second reading the stated ends stay: a budget of nothing, and an input that
// cannot be read twice (a named pipe).
TEST(StreamEnd, WithoutABudgetTheStatedEndsStay) {
    const std::string path = FragmentCutMp4();
    ASSERT_FALSE(path.empty());
    const ProbedEnd probed = ProbeEnd(Probe(path), 0);
    DemuxerOptions options;
    options.maxTailBytes = 0;
    EXPECT_NEAR(Demuxer::Open(path, options)->GetStream(0)->GetDuration(), probed.stated, 2);
    // A budget smaller than the segment runs out before its end.
    options.maxTailBytes = 4096;
    EXPECT_NEAR(Demuxer::Open(path, options)->GetStream(0)->GetDuration(), probed.stated, 2);
    EXPECT_NEAR(probed.stated, 12000000, 50000);
}

// Raw DTS larger than the budget still ends where its last frame ends: the walk over its frame
// headers jumps over frames of one size (at 1.5 Mbit/s a 6 min file exhausted the 64 MiB).
TEST(StreamEnd, RawDtsLargerThanTheBudgetEndsAfterItsLastFrame) {
    const std::string path = LongDts();
    ASSERT_FALSE(path.empty());
    const ProbedEnd probed = ProbeEnd(Probe(path), 0);
    ASSERT_NE(probed.lastEnd, AV_NOPTS_VALUE);
    DemuxerOptions options;
    options.maxTailBytes = 1 << 20;
    EXPECT_NEAR(Demuxer::Open(path, options)->GetStream(0)->GetDuration(), probed.lastEnd, 2);
    // 1875 frames of 512 samples.
    EXPECT_NEAR(probed.lastEnd, 20000000, 2);
}

TEST(StreamEnd, AnInputThatCannotSeekKeepsTheStatedEnd) {
    // Matroska states its duration at the start, so a pipe has it too.
    const std::string path = VfrMkv();
    ASSERT_FALSE(path.empty());
    const ProbedEnd probed = ProbeEnd(Probe(path), 0);
    ASSERT_NE(probed.stated, AV_NOPTS_VALUE);
    ASSERT_LE(probed.stated, probed.lastStart);
    const std::string fifo = MediaDir() + "/demuxer-fifo-" + std::to_string(getpid());
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that stops early must not kill the writer.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        std::ifstream in(path, std::ios::binary);
        std::ofstream out(fifo, std::ios::binary);
        out << in.rdbuf();
    });
    {
        const intrusive_ptr<Demuxer> demuxer = Demuxer::Open(fifo);
        EXPECT_NEAR(demuxer->GetStream(0)->GetDuration(), probed.stated, 2);
        // Read to the end so that the writer finishes.
        while (demuxer->GetStream(0)->Read()) {
        }
    }
    writer.join();
    std::remove(fifo.c_str());
}

}  // namespace
}  // namespace Test
}  // namespace Yoruna
