// The accessors of fields that moved between FFmpeg versions read what libavcodec wrote: frames
// decoded from a generated file, against what the ffmpeg command says of the same file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Proc/FFWrapper/FrameFields.h"
#include "Proc/FFWrapper/SafeTypes.h"
#include "Tests/Support/TestMedia.h"

namespace Yoruna {
namespace Proc {
namespace {

struct DecodedFrame {
    bool key;
    int64_t duration;
};

// Every frame of the file's first video stream, decoded by a bare libavcodec loop.
std::vector<DecodedFrame> DecodeAll(const std::string& path) {
    std::vector<DecodedFrame> frames;
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return frames;
    }
    SafeAVFormatContext input(opened);
    EXPECT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(index, 0);
    const AVCodecParameters* par = input->streams[index]->codecpar;
    SafeAVCodecContext codec(avcodec_alloc_context3(avcodec_find_decoder(par->codec_id)));
    EXPECT_GE(avcodec_parameters_to_context(codec.get(), par), 0);
    codec->pkt_timebase = input->streams[index]->time_base;
    EXPECT_EQ(avcodec_open2(codec.get(), codec->codec, nullptr), 0);
    SafeAVPacket packet(av_packet_alloc());
    SafeAVFrame frame(av_frame_alloc());
    bool draining = false;
    while (!draining) {
        if (av_read_frame(input.get(), packet.get()) < 0) {
            draining = true;
            avcodec_send_packet(codec.get(), nullptr);
        } else if (packet->stream_index == index) {
            EXPECT_GE(avcodec_send_packet(codec.get(), packet.get()), 0);
        }
        av_packet_unref(packet.get());
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            frames.push_back({IsKeyFrame(frame.get()), FrameDuration(frame.get())});
            av_frame_unref(frame.get());
        }
    }
    return frames;
}

// h264, a key frame every 10 pictures and no scene cuts; 25 fps in Matroska's 1 ms time base.
// ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=1
//        -c:v libx264 -g 10 -keyint_min 10 -sc_threshold 0 -bf 2 fields-h264.mkv
TEST(FrameFields, KeyFlagsAndDurationsOfDecodedFrames) {
    const std::string path = Yoruna::Test::MakeMedia(
        "fields-h264.mkv",
        "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v libx264 -g 10 -keyint_min 10 "
        "-sc_threshold 0 -bf 2");
    ASSERT_FALSE(path.empty());
    const std::vector<DecodedFrame> frames = DecodeAll(path);
    ASSERT_EQ(frames.size(), 25u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].key, i % 10 == 0) << "frame " << i;
        EXPECT_EQ(frames[i].duration, 40) << "frame " << i;
    }
}

}  // namespace
}  // namespace Proc
}  // namespace Yoruna
