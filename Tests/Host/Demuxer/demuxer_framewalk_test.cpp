// The walk over the frame headers of raw audio (FrameWalk.h): the frame it finds near the end is
// the packet that libavformat gives at that byte with that time when it reads from the start, and
// it declines inputs whose packets are not the frames their headers state.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/Demuxer/FrameWalk.h"
#include "Proc/FFWrapper/SafeTypes.h"
#include "Tests/Host/Demuxer/DemuxerTestMedia.h"
#include "Tests/Support/TestMedia.h"

namespace Yoruna {
namespace Test {
namespace {

const int kBack = 8;

struct Frame {
    int64_t pos;
    int64_t pts;
};

// The input opened as the demuxer opens it.
Proc::SafeAVFormatContext OpenInput(const std::string& path) {
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        return nullptr;
    }
    Proc::SafeAVFormatContext owner(context);
    if (avformat_find_stream_info(context, nullptr) < 0) {
        return nullptr;
    }
    return owner;
}

// Every packet of the audio stream, read from the start.
std::vector<Frame> PacketsFromTheStart(const std::string& path) {
    std::vector<Frame> frames;
    Proc::SafeAVFormatContext context = OpenInput(path);
    Proc::SafeAVPacket packet(av_packet_alloc());
    if (!context || !packet) {
        return frames;
    }
    while (av_read_frame(context.get(), packet.get()) >= 0) {
        if (context->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            frames.push_back({packet->pos, packet->pts});
        }
        av_packet_unref(packet.get());
    }
    return frames;
}

// Stereo Opus in Ogg: not a raw stream of frames.
std::string OggOpus() {
    return MakeMedia("demuxer-walk-opus.ogg", "-f lavfi -i sine=r=48000:duration=1 -c:a libopus");
}

struct WalkCase {
    const char* name;
    std::string (*media)();
    bool found;       // the walk takes the input
    bool lastFrames;  // it reaches the end: the frame is kBack before the last packet
};

class FrameWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FrameWalkTest, FindsThePacketThatReadingFromTheStartGives) {
    const WalkCase& c = GetParam();
    const std::string path = c.media();
    ASSERT_FALSE(path.empty());
    const std::vector<Frame> packets = PacketsFromTheStart(path);
    ASSERT_GT(packets.size(), size_t(kBack));
    Proc::SafeAVFormatContext context = OpenInput(path);
    ASSERT_TRUE(context);
    const Host::detail::FramePosition found = Host::detail::FindFrameNearEnd(context.get(), kBack);
    if (!c.found) {
        EXPECT_EQ(found.stream, -1);
        return;
    }
    ASSERT_EQ(found.stream, 0);
    if (c.lastFrames) {
        const Frame& expected = packets[packets.size() - kBack];
        EXPECT_EQ(found.pos, expected.pos);
        EXPECT_EQ(found.pts, expected.pts);
    } else {
        bool known = false;
        for (const Frame& packet : packets) {
            known = known || (packet.pos == found.pos && packet.pts == found.pts);
        }
        EXPECT_TRUE(known) << "byte " << found.pos << " at " << found.pts;
    }
}

// Frames of one size are jumped over (the walk reads a header where a jump lands): a few of the
// input's bytes are read, not every frame's way through libavformat's buffer.
TEST(FrameWalk, ReadsLittleOfAnInputWithFramesOfOneSize) {
    const std::string path = LongDts();
    ASSERT_FALSE(path.empty());
    Proc::SafeAVFormatContext context = OpenInput(path);
    ASSERT_TRUE(context);
    const int64_t before = context->pb->bytes_read;
    ASSERT_EQ(Host::detail::FindFrameNearEnd(context.get(), kBack).stream, 0);
    EXPECT_LT(context->pb->bytes_read - before, avio_size(context->pb) / 8);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FrameWalkTest,
    ::testing::Values(WalkCase{"Mp3", &HeaderlessMp3, true, true},
                      WalkCase{"Mp2", &RawMp2, true, true}, WalkCase{"Ac3", &RawAc3, true, true},
                      WalkCase{"Adts", &RawAdts, true, true},
                      WalkCase{"Eac3", &RawEac3, true, true}, WalkCase{"Dts", &RawDts, true, true},
                      // Frames of one size: the walk jumps over most of them.
                      WalkCase{"LongDts", &LongDts, true, true},
                      // Jumps over the frames of the first size land on none of the second.
                      WalkCase{"Ac3RateChange", &Ac3RateChange, true, true},
                      // The walk stops at the zeros; libavformat reads on from a frame before.
                      WalkCase{"ZerosInMp3", &ZerosInMp3, true, false},
                      WalkCase{"ZerosInLongDts", &ZerosInLongDts, true, false},
                      WalkCase{"Ogg", &OggOpus, false, false}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Test
}  // namespace Yoruna
