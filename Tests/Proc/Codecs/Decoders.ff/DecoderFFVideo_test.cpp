// The FFmpeg video decoder on real inputs made by the ffmpeg command: pictures bit-exact against
// `ffmpeg -f framemd5`, times from best-effort timestamps, format choice, conversion, flipping,
// still images, damaged packets, draining, seeking, release and reopen.
#include "Proc/Codecs/Decoders.ff/decoder_ff_video.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Host/CoreInt/Statistics.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Host/MediaTypes/DataFF.h"
#include "Proc/Codecs/CodecBase/StreamDecoderVideo.h"
#include "Proc/FFWrapper/FrameFields.h"
#include "Proc/FFWrapper/SafeTypes.h"
#include "Tests/Proc/Codecs/Decoders.ff/VideoTestSupport.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixdesc.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

namespace Support = Yoruna::Test;
using Support::LoadVideo;
using Support::OpenedVideo;

// How a picture of the input reaches the output format and size.
enum Path { kCopy, kFlip, kConvert };

struct VideoInput {
    const char* name;
    const char* file;
    const char* ffmpegArgs;  // ffmpeg <args> <file>
    AVPixelFormat codecFormat;
    // The output format; AV_PIX_FMT_NONE: whatever FindBestPixelFormatOfList picks from the list.
    AVPixelFormat outputFormat;
    Path path;
    bool interlacedTopFirst;  // every picture is marked interlaced, top field first
    AVRational aspect;        // of every picture
};

std::ostream& operator<<(std::ostream& out, const VideoInput& input) {
    return out << input.name;
}

const VideoInput kInputs[] = {
    {"H264BFrames",
     "vdec-av.mkv",
     nullptr /* Support::MakeAvInput */,
     AV_PIX_FMT_YUV420P,
     AV_PIX_FMT_YUV420P,
     kCopy,
     false,
     {1, 1}},
    {"H264InterlacedAnamorphic",
     "vdec-tff.mkv",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -vf setsar=4/3,setfield=tff "
     "-c:v libx264 -pix_fmt yuv420p -flags +ildct+ilme -bf 2",
     AV_PIX_FMT_YUV420P,
     AV_PIX_FMT_YUV420P,
     kCopy,
     true,
     {4, 3}},
    // Full-range JPEG planes go to the planar format through the converter.
    {"MjpegFullRange",
     "vdec-mjpeg.avi",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v mjpeg -pix_fmt yuvj420p",
     AV_PIX_FMT_YUVJ420P,
     AV_PIX_FMT_YUV420P,
     kConvert,
     false,
     {1, 1}},
    {"GrayOutsideList",
     "vdec-gray.mkv",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v ffv1 -pix_fmt gray",
     AV_PIX_FMT_GRAY8,
     AV_PIX_FMT_NONE,
     kConvert,
     false,
     {1, 1}},
    {"TenBitOutsideList",
     "vdec-p10.mkv",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v ffv1 -pix_fmt yuv420p10le",
     AV_PIX_FMT_YUV420P10LE,
     AV_PIX_FMT_NONE,
     kConvert,
     false,
     {1, 1}},
    // AVI keeps uncompressed RGB bottom-up; the raw decoder hands it out with negative line sizes.
    {"BottomUpRgb",
     "vdec-bgr.avi",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v rawvideo -pix_fmt bgr24",
     AV_PIX_FMT_BGR24,
     AV_PIX_FMT_BGR24,
     kFlip,
     false,
     {1, 1}},
    {"Nv12InList",
     "vdec-nv12.nut",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v rawvideo -pix_fmt nv12",
     AV_PIX_FMT_NV12,
     AV_PIX_FMT_NV12,
     kCopy,
     false,
     {1, 1}},
    // Decoders that hold many pictures: every one of them comes out of the drain.
    {"Av1Dav1d",
     "vdec-av1.mkv",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libsvtav1 -preset 12 -g 25",
     AV_PIX_FMT_YUV420P,
     AV_PIX_FMT_YUV420P,
     kCopy,
     false,
     {1, 1}},
    {"HevcBFrames",
     "vdec-hevc.mp4",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx265 -x265-params "
     "log-level=error -bf 4",
     AV_PIX_FMT_YUV420P,
     AV_PIX_FMT_YUV420P,
     kCopy,
     false,
     {1, 1}},
};

// A copy of an AVI written by ffmpeg (uncompressed RGB stored top-down, with a negative height in
// its bitmap header) that declares its rows bottom-up, as most AVI writers store them.
std::string MakeBottomUpAvi(const std::string& topDown) {
    const std::string path = topDown.substr(0, topDown.size() - 4) + "-bottomup.avi";
    if (std::filesystem::exists(path)) {
        return path;
    }
    std::string data = Support::ReadFile(topDown);
    // BITMAPINFOHEADER follows the "strf" chunk header: biSize, biWidth, biHeight.
    const size_t strf = data.find("strf");
    if (strf == std::string::npos || strf + 20 > data.size()) {
        ADD_FAILURE() << "no bitmap header in " << topDown;
        return std::string();
    }
    int32_t height = 0;
    std::memcpy(&height, &data[strf + 16], 4);
    height = -height;
    std::memcpy(&data[strf + 16], &height, 4);
    const std::string temp = path + "." + std::to_string(getpid());
    std::ofstream(temp, std::ios::binary) << data;
    std::filesystem::rename(temp, path);
    return path;
}

std::string MakeInput(const VideoInput& input) {
    if (input.ffmpegArgs == nullptr) {
        return Support::MakeAvInput();
    }
    const std::string path = Support::MakeMedia(input.file, input.ffmpegArgs);
    if (input.path == kFlip && !path.empty()) {
        return MakeBottomUpAvi(path);
    }
    return path;
}

AVPixelFormat ExpectedOutput(const VideoInput& input) {
    if (input.outputFormat != AV_PIX_FMT_NONE) {
        return input.outputFormat;
    }
    int loss = 0;
    return FindBestPixelFormatOfList(availableColorFormats, input.codecFormat, 1, &loss);
}

// The first line size of the first picture that plain libavcodec decodes from the input.
int FirstLinesize(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        return 0;
    }
    SafeAVFormatContext format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        return 0;
    }
    const AVStream* stream = format->streams[0];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    SafeAVCodecContext codec(avcodec_alloc_context3(decoder));
    SafeAVPacket packet(av_packet_alloc());
    SafeAVFrame frame(av_frame_alloc());
    if (!codec || !packet || !frame ||
        avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0 ||
        avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        return 0;
    }
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent >= 0 && avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
            return frame->linesize[0];
        }
    }
    return 0;
}

class VideoInputTest : public ::testing::TestWithParam<VideoInput> {};

TEST_P(VideoInputTest, DecodesLikeFfmpeg) {
    const VideoInput& input = GetParam();
    const std::string path = MakeInput(input);
    ASSERT_FALSE(path.empty());
    if (input.path == kFlip) {
        ASSERT_LT(FirstLinesize(path), 0) << "the input is not bottom-up";
    }

    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    EXPECT_EQ(video.Codec()->pix_fmt, input.codecFormat);
    const AVPixelFormat output = ExpectedOutput(input);
    ASSERT_NE(output, AV_PIX_FMT_NONE);
    ASSERT_EQ(video.decoder->OutputFormat(), output);
    // Packets go to libavcodec in microseconds.
    EXPECT_EQ(av_cmp_q(video.Codec()->pkt_timebase, AVRational{1, 1000000}), 0);

    const std::vector<intrusive_ptr<IDataVideo>> pictures = Support::DecodeAllInternal(video);
    ASSERT_FALSE(pictures.empty());
    for (const intrusive_ptr<IDataVideo>& picture : pictures) {
        const AVFrame* frame = picture->GetAVFrame();
        ASSERT_EQ(frame->width, video.decoder->m_width);
        ASSERT_EQ(frame->height, video.decoder->m_height);
        ASSERT_EQ(PixelFormatFFMPEGFromYoruna(picture->GetPixelFormat()), output);
        ASSERT_GT(frame->linesize[0], 0);
        EXPECT_EQ(av_cmp_q(frame->sample_aspect_ratio, input.aspect), 0);
        EXPECT_EQ(IsInterlaced(frame), input.interlacedTopFirst);
        EXPECT_EQ(IsTopFieldFirst(frame), input.interlacedTopFirst);
    }

    // Converted pictures are compared with ffmpeg converting with the same (point) sampling.
    const std::vector<std::string> reference = Support::ReferenceMd5(
        path, av_get_pix_fmt_name(output), input.path == kConvert ? "-sws_flags point" : "");
    EXPECT_EQ(Support::Collapse(Support::Hashes(pictures)), Support::Collapse(reference));

    std::vector<avTime> times = Support::ReferenceTimes(path);
    ASSERT_EQ(times.size(), pictures.size());
    // The first picture moves to the start position (0) when it starts less than 250 ms after it.
    if (times[0] >= 0 && times[0] < 250000) {
        times[0] = 0;
    }
    for (size_t i = 0; i < times.size(); ++i) {
        // Time bases such as 1/51200 do not map exactly onto microseconds.
        EXPECT_NEAR(pictures[i]->GetTime(), times[i], 1) << "picture " << i;
    }

    if (input.path == kConvert) {
        EXPECT_EQ(video.decoder->ScalerAlgorithm(), SWS_POINT);
    } else {
        EXPECT_TRUE(video.decoder->m_scaler.IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, VideoInputTest, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<VideoInput>& info) {
                             return std::string(info.param.name);
                         });

// Checks that the pictures make a timeline without holes from 0 to the stream's duration and show
// what ffmpeg decodes.
void ExpectTimeline(const std::vector<intrusive_ptr<IDataVideo>>& pictures, avTime duration,
                    const std::vector<std::string>& reference) {
    ASSERT_FALSE(pictures.empty());
    ASSERT_NE(duration, AV_NOPTS_VALUE);
    avTime expected = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i]->GetTime(), expected) << "picture " << i;
        EXPECT_GT(pictures[i]->GetDuration(), 0) << "picture " << i;
        expected = pictures[i]->GetTime() + pictures[i]->GetDuration();
    }
    EXPECT_EQ(expected, duration);
    EXPECT_EQ(Support::Collapse(Support::Hashes(pictures)), Support::Collapse(reference));
}

TEST(DecoderFFMPEGVideo, TimelineWithoutHolesThroughWrapperAndStream) {
    const std::string path = Support::MakeAvInput();
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> reference = Support::ReferenceMd5(path, "yuv420p");
    {
        SCOPED_TRACE("wrapper");
        OpenedVideo video = LoadVideo(path);
        ASSERT_TRUE(video.Open());
        ExpectTimeline(Support::DecodeAllWrapped(video), video.stream->GetDuration(), reference);
    }
    {
        SCOPED_TRACE("stream");
        OpenedVideo video = LoadVideo(path);
        UniquePtr<DecoderInternal<IDecoderVideo>> holder(new DecoderFFMPEGVideo(nullptr));
        const intrusive_ptr<IStreamVideo> stream = StreamDecoderVideo::Create(video.stream, holder);
        ASSERT_TRUE(stream);
        ExpectTimeline(Support::ReadAll(*stream), video.stream->GetDuration(), reference);
    }
}

// Inputs whose timing is the hard part: decode times instead of presentation times (raw
// elementary streams, AVI with B-frames), streams without a known end, image pipes that the codec
// is closed after every picture of, still images. Every picture ffmpeg decodes comes out, on a
// timeline without holes from 0 to `end`.
struct TimelineInput {
    const char* name;
    const char* file;
    const char* ffmpegArgs;  // ffmpeg <args> <file>
    avTime end;              // where the timeline ends; 0: wherever the stream says
    avTime step;             // every item lasts this long; 0: not checked
};

std::ostream& operator<<(std::ostream& out, const TimelineInput& input) {
    return out << input.name;
}

#define TIMELINE_SOURCE "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 "

const TimelineInput kTimelineInputs[] = {
    // Decode times run late by the reorder delay: moved back, the pictures start at 0, and the
    // last one fits inside the stream.
    {"AviBFrames", "vtl-bframes.avi", TIMELINE_SOURCE "-c:v mpeg4 -bf 2 -q:v 4", 1000000, 40000},
    // Chunks at twice the frame rate, every other one empty: the stated frame rate is twice the
    // real one, the step of the decode times is not.
    {"AviEmptyChunks", "vtl-tb50.avi",
     TIMELINE_SOURCE "-c:v mpeg2video -bf 2 -enc_time_base 1:50 -fps_mode passthrough", 1000000,
     40000},
    {"RawH264", "vtl-raw.h264", TIMELINE_SOURCE "-c:v libx264 -bf 3 -pix_fmt yuv420p -f h264",
     1000000, 40000},
    {"RawHevc", "vtl-raw.hevc",
     TIMELINE_SOURCE "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p -f hevc", 1000000,
     40000},
    {"RawMpeg2", "vtl-raw.m2v", TIMELINE_SOURCE "-c:v mpeg2video -bf 2 -f mpeg2video", 1000000,
     40000},
    // libavformat gives the first key packet of an MPEG-1 elementary stream a presentation time
    // (its decode time) and the later reference pictures none.
    {"RawMpeg1", "vtl-raw.m1v", TIMELINE_SOURCE "-c:v mpeg1video -bf 2 -f mpeg1video", 1000000,
     40000},
    {"RawMpeg4", "vtl-raw.m4v", TIMELINE_SOURCE "-c:v mpeg4 -bf 2 -f m4v", 1000000, 40000},
    // Without a known end the last picture lasts the step before it.
    {"RawMjpeg", "vtl-raw.mjpeg", TIMELINE_SOURCE "-c:v mjpeg -f mjpeg", 1000000, 40000},
    {"Apng", "vtl-anim.apng", TIMELINE_SOURCE "-f apng", 1000000, 40000},
    // Image pipes: each packet's picture comes out before the codec is closed.
    {"PngPipe", "vtl-pipe.png", TIMELINE_SOURCE "-c:v png -f image2pipe", 1000000, 40000},
    {"BmpPipe", "vtl-pipe.bmp", TIMELINE_SOURCE "-c:v bmp -f image2pipe", 1000000, 40000},
    // One picture: one frame long without a stated duration, else filling it.
    {"StillPng", "vtl-still.png", "-f lavfi -i testsrc2=size=160x120 -frames:v 1", 40000, 40000},
    {"OneFrameGif", "vtl-one.gif", "-f lavfi -i testsrc2=size=160x120 -frames:v 1", 100000, 0},
    // Cut in the middle of its data, the moov still stating the whole stream.
    {"TruncatedFaststartMp4", "vtl-truncated.mp4", nullptr /* MakeTruncatedMp4 */, 0, 0},
};

#undef TIMELINE_SOURCE

// The first 60 % of an MP4 whose index stands before its data, as a broken download leaves it.
std::string MakeTruncatedMp4(const std::string& name) {
    // ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -bf 2
    //        -pix_fmt yuv420p -movflags +faststart vtl-faststart.mp4
    const std::string whole = Support::MakeMedia(
        "vtl-faststart.mp4",
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -bf 2 "
        "-pix_fmt yuv420p -movflags +faststart");
    if (whole.empty()) {
        return whole;
    }
    const std::string data = Support::ReadFile(whole);
    return Support::WriteFile(name, data.substr(0, data.size() * 6 / 10));
}

class VideoTimelineTest : public ::testing::TestWithParam<TimelineInput> {};

TEST_P(VideoTimelineTest, EveryPictureOnATimelineFromZero) {
    const TimelineInput& input = GetParam();
    const std::string path = input.ffmpegArgs != nullptr
                                 ? Support::MakeMedia(input.file, input.ffmpegArgs)
                                 : MakeTruncatedMp4(input.file);
    ASSERT_FALSE(path.empty());
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.stream);
    Support::TestVideoDecoder* decoder = new Support::TestVideoDecoder;
    UniquePtr<DecoderInternal<IDecoderVideo>> holder(decoder);
    const intrusive_ptr<IStreamVideo> stream = StreamDecoderVideo::Create(video.stream, holder);
    ASSERT_TRUE(stream);
    const std::vector<intrusive_ptr<IDataVideo>> items = Support::ReadAll(*stream);
    ASSERT_FALSE(items.empty());

    const std::vector<std::string> reference = Support::ReferenceMd5(
        path, av_get_pix_fmt_name(decoder->OutputFormat()), "-sws_flags point");
    EXPECT_EQ(Support::Collapse(Support::Hashes(items)), Support::Collapse(reference));
    avTime expected = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_EQ(items[i]->GetTime(), expected);
        if (input.step > 0) {
            EXPECT_EQ(items[i]->GetDuration(), input.step);
        } else {
            EXPECT_GT(items[i]->GetDuration(), 0);
        }
        expected = items[i]->GetTime() + items[i]->GetDuration();
    }
    if (input.end > 0) {
        EXPECT_EQ(expected, input.end);
    }
    if (input.step > 0 && input.end > 0) {
        EXPECT_EQ(items.size(), reference.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, VideoTimelineTest, ::testing::ValuesIn(kTimelineInputs),
                         [](const ::testing::TestParamInfo<TimelineInput>& info) {
                             return std::string(info.param.name);
                         });

// An MPEG-2 elementary stream with soft pulldown, as film on DVD is stored: progressive pictures
// at 24000/1001 in a 30000/1001 interlaced sequence, every other one repeating a field, so that
// the decode times step by three fields and two fields in turn.
std::string MakeSoftPulldown() {
    // ffmpeg -f lavfi -i testsrc2=size=160x120:rate=24000/1001:duration=1 -c:v mpeg2video
    //        -flags +ildct+ilme -bf 0 -f mpeg2video vdec-24p.m2v
    // then flagged for soft pulldown (Support::SoftPulldown).
    const std::string base = Support::MakeMedia(
        "vdec-24p.m2v",
        "-f lavfi -i testsrc2=size=160x120:rate=24000/1001:duration=1 -c:v mpeg2video "
        "-flags +ildct+ilme -bf 0 -f mpeg2video");
    if (base.empty()) {
        return base;
    }
    return Support::SoftPulldown("vdec-soft-pulldown.m2v", base);
}

// The decode times libavformat gives the packets of the input's first stream, in microseconds
// from the first.
std::vector<avTime> PacketDecodeTimes(const std::string& path) {
    std::vector<avTime> times;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        return times;
    }
    SafeAVFormatContext format(raw);
    SafeAVPacket packet(av_packet_alloc());
    if (!packet || avformat_find_stream_info(format.get(), nullptr) < 0) {
        return times;
    }
    const AVRational timeBase = format->streams[0]->time_base;
    int64_t first = AV_NOPTS_VALUE;
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == 0 && packet->dts != AV_NOPTS_VALUE) {
            if (first == AV_NOPTS_VALUE) {
                first = packet->dts;
            }
            times.push_back(av_rescale_q(packet->dts - first, timeBase, AVRational{1, 1000000}));
        }
        av_packet_unref(packet.get());
    }
    return times;
}

// Without B-frames every picture is shown at its own packet's decode time: the delay the codec
// keeps pictures back by is one packet, not a step of the stream's frame rate, when the steps
// alternate.
TEST(DecoderFFMPEGVideo, SoftPulldownPicturesKeepTheirPacketsDecodeTimes) {
    const std::string path = MakeSoftPulldown();
    ASSERT_FALSE(path.empty());
    const std::vector<avTime> expected = PacketDecodeTimes(path);
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    const std::vector<intrusive_ptr<IDataVideo>> pictures = Support::DecodeAllInternal(video);
    ASSERT_EQ(pictures.size(), expected.size());
    ASSERT_GT(expected.size(), 3u);
    ASSERT_NE(expected[3] - expected[2], expected[2] - expected[1]) << "no pulldown cadence";
    // The last picture leaves the drain without a packet's time; it follows the one before.
    for (size_t i = 0; i + 1 < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i]->GetTime(), expected[i]) << "picture " << i;
    }
}

// One picture's time moved 10 s ahead in an MPEG-TS of interlaced h264: that picture is lost,
// the picture before it covers its place, and all the others keep their times.
TEST(DecoderFFMPEGVideo, DamagedTimeCostsOnlyItsPicture) {
    // ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -vf setfield=tff -c:v libx264
    //        -pix_fmt yuv420p -flags +ildct+ilme -bf 2 -g 25 vdec-il.ts
    const std::string clean = Support::MakeMedia(
        "vdec-il.ts",
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -vf setfield=tff -c:v libx264 "
        "-pix_fmt yuv420p -flags +ildct+ilme -bf 2 -g 25");
    ASSERT_FALSE(clean.empty());
    // ffmpeg -i vdec-il.ts -c copy -bsf:v 'setts=pts=if(eq(N\,30)\,PTS+900000\,PTS)'
    //        vdec-il-jump.ts
    const std::string path =
        Support::MakeMedia("vdec-il-jump.ts", "-i '" + clean +
                                                  "' -c copy -bsf:v "
                                                  "'setts=pts=if(eq(N\\,30)\\,PTS+900000\\,PTS)'");
    ASSERT_FALSE(path.empty());
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.stream);
    UniquePtr<DecoderInternal<IDecoderVideo>> holder(new DecoderFFMPEGVideo(nullptr));
    const intrusive_ptr<IStreamVideo> stream = StreamDecoderVideo::Create(video.stream, holder);
    ASSERT_TRUE(stream);
    const std::vector<intrusive_ptr<IDataVideo>> items = Support::ReadAll(*stream);
    ASSERT_FALSE(items.empty());

    const std::vector<std::string> reference = Support::ReferenceMd5(clean, "yuv420p");
    ASSERT_EQ(reference.size(), 50u);
    const std::vector<std::string> ours = Support::Hashes(items);
    ASSERT_EQ(ours.size(), reference.size() - 1);
    size_t lost = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] != reference[i + lost]) {
            ++lost;
        }
        ASSERT_EQ(ours[i], reference[i + lost]) << "item " << i;
    }
    EXPECT_EQ(lost, 1u);
    avTime expected = 0;
    for (const intrusive_ptr<IDataVideo>& item : items) {
        EXPECT_EQ(item->GetTime(), expected);
        EXPECT_LE(item->GetDuration(), 80000);
        expected = item->GetTime() + item->GetDuration();
    }
    EXPECT_EQ(expected, 2000000);
}

// A codec context without a time base takes the stream's, so that the open succeeds.
TEST(DecoderFFMPEGVideo, OpenRepairsMissingTimeBase) {
    const VideoInput& input = kInputs[3];  // FFV1 in Matroska: the codec keeps its time base
    const std::string path = MakeInput(input);
    ASSERT_FALSE(path.empty());
    OpenedVideo video = LoadVideo(path);
    ASSERT_EQ(av_cmp_q(video.Stream()->time_base, AVRational{1, 1000}), 0);
    video.Codec()->time_base = AVRational{0, 0};
    ASSERT_TRUE(video.Open());
    EXPECT_EQ(av_cmp_q(video.Codec()->time_base, AVRational{1, 1000}), 0);
}

TEST(DecoderFFMPEGVideo, OpenDescribesOutput) {
    const std::string path = Support::MakeAvInput();
    ASSERT_FALSE(path.empty());
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    EXPECT_FALSE(video.decoder->m_isImage);
    EXPECT_EQ(video.decoder->GetImplId(), Core::ExtractClassName("GetImplId") + " h264");

    intrusive_ptr<Conf::IFormatCodecVideo> described = video.format->Clone();
    described->SetPixelFormat(Conf::PIX_FMT_NONE);
    video.decoder->UpdateFormatCodec(described);
    EXPECT_EQ(described->GetPixelFormat(), Conf::PIX_FMT_YUV420P);

    described = video.format->Clone();
    described->SetPixelFormat(Conf::PIX_FMT_NONE);
    described->m_properties[Conf::IFormatCodecVideo::TAG_WIDTH] = 640LL;
    try {
        video.decoder->UpdateFormatCodec(described);
        ADD_FAILURE() << "a changed width was accepted";
    } catch (const DecoderException& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*text, "Incompatible width & height values in FormatCodec");
    }
    EXPECT_EQ(described->GetPixelFormat(), Conf::PIX_FMT_YUV420P);
}

// Two h264 parts of different sizes joined in one MPEG-TS: every picture leaves at the size the
// description gave at open, the smaller part scaled up with bilinear sampling.
TEST(DecoderFFMPEGVideo, ResolutionChangeKeepsOpenedSize) {
    // ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p
    //        -bf 2 vdec-part-large.ts
    const std::string large = Support::MakeMedia(
        "vdec-part-large.ts",
        "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p -bf 2");
    // ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p
    //        -bf 2 vdec-part-small.ts
    const std::string small = Support::MakeMedia(
        "vdec-part-small.ts",
        "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p -bf 2");
    ASSERT_FALSE(large.empty() || small.empty());
    // One name for every run: the list is part of the command kept beside the input, which a
    // later run in the same build must find unchanged (WriteFile renames a whole file into place).
    const std::string list =
        Support::WriteFile("vdec-parts.txt", "file '" + large + "'\nfile '" + small + "'\n");
    // ffmpeg -f concat -safe 0 -i parts.txt -c copy vdec-sizes.ts
    const std::string path =
        Support::MakeMedia("vdec-sizes.ts", "-f concat -safe 0 -i '" + list + "' -c copy");
    ASSERT_FALSE(path.empty());

    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    ASSERT_EQ(video.decoder->m_width, 320);
    ASSERT_EQ(video.decoder->m_height, 240);
    const std::vector<intrusive_ptr<IDataVideo>> pictures = Support::DecodeAllInternal(video);
    ASSERT_EQ(pictures.size(), 50u);
    for (const intrusive_ptr<IDataVideo>& picture : pictures) {
        ASSERT_EQ(picture->GetAVFrame()->width, 320);
        ASSERT_EQ(picture->GetAVFrame()->height, 240);
        ASSERT_EQ(picture->GetPixelFormat(), Conf::PIX_FMT_YUV420P);
    }
    EXPECT_EQ(video.decoder->ScalerAlgorithm(), SWS_FAST_BILINEAR);

    const std::vector<std::string> reference =
        Support::ReferenceMd5(path, "yuv420p", "", "-vf scale=320:240:flags=fast_bilinear");
    EXPECT_EQ(Support::Hashes(pictures), reference);
}

// Decodes `packet` and, when the codec holds the picture back (frame threads), drains for it; the
// picture comes with its pixels written.
intrusive_ptr<IDataVideo> DecodeOnePicture(Support::TestVideoDecoder& decoder,
                                           const intrusive_ptr<IDataPacket>& packet) {
    intrusive_ptr<IDataVideo> picture = decoder.DecodeInternal(packet);
    if (!picture) {
        picture = decoder.DecodeInternal(nullptr);
    }
    decoder.WritePendingPicture();
    return picture;
}

// AVI and QuickTime give the palette with the first packet only; a release closes the codec,
// which loses it, so the decoder gives the kept palette to the next packet: every picture after
// a release is the full decode's, not one on an empty palette.
// ffmpeg -f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -vf format=pal8 -c:v rawvideo
//        vdec-pal8.avi
TEST(DecoderFFMPEGVideo, PaletteOutlivesARelease) {
    const std::string path =
        Support::MakeMedia("vdec-pal8.avi",
                           "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -vf format=pal8 "
                           "-c:v rawvideo");
    ASSERT_FALSE(path.empty());
    OpenedVideo whole = LoadVideo(path);
    ASSERT_TRUE(whole.Open());
    const std::vector<std::string> reference = Support::Hashes(Support::DecodeAllInternal(whole));
    ASSERT_EQ(reference.size(), 10u);

    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    std::vector<std::string> hashes;
    while (intrusive_ptr<IDataPacket> packet = video.stream->Read()) {
        if (intrusive_ptr<IDataVideo> picture = DecodeOnePicture(*video.decoder, packet)) {
            hashes.push_back(Support::PictureMd5(*picture));
        }
        video.decoder->ReleaseInternalData();
    }
    EXPECT_EQ(hashes, reference);
}

// A still image: its picture closes the codec, the next decode call opens it again, and the end
// of the input fills the duration with copies of the picture.
TEST(DecoderFFMPEGVideo, StillImageClosesReopensAndRepeats) {
    // ffmpeg -f lavfi -i testsrc2=size=160x120 -frames:v 1 vdec-still.png
    const std::string path =
        Support::MakeMedia("vdec-still.png", "-f lavfi -i testsrc2=size=160x120 -frames:v 1");
    ASSERT_FALSE(path.empty());
    {
        SCOPED_TRACE("codec");
        OpenedVideo video = LoadVideo(path);
        ASSERT_TRUE(video.Open(100000));
        ASSERT_TRUE(video.decoder->m_isImage);
        const std::vector<std::string> reference =
            Support::ReferenceMd5(path, av_get_pix_fmt_name(video.decoder->OutputFormat()));
        ASSERT_EQ(reference.size(), 1u);
        const intrusive_ptr<IDataPacket> packet = video.stream->Read();
        ASSERT_TRUE(packet);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const intrusive_ptr<IDataVideo> picture = DecodeOnePicture(*video.decoder, packet);
            ASSERT_TRUE(picture);
            EXPECT_EQ(Support::PictureMd5(*picture), reference[0]);
            EXPECT_TRUE(video.decoder->m_released);
            EXPECT_FALSE(avcodec_is_open(video.Codec()));
            EXPECT_TRUE(video.decoder->m_firstPacket);
            // The end of the input reopens the codec, which then has nothing left.
            EXPECT_FALSE(video.decoder->DecodeInternal(nullptr));
            EXPECT_FALSE(video.decoder->m_released);
            EXPECT_TRUE(avcodec_is_open(video.Codec()));
        }
    }
    {
        SCOPED_TRACE("wrapper");
        OpenedVideo video = LoadVideo(path);
        ASSERT_TRUE(video.Open(100000));
        const std::vector<intrusive_ptr<IDataVideo>> pictures = Support::DecodeAllWrapped(video);
        ASSERT_EQ(pictures.size(), 3u);
        const avTime durations[] = {40000, 40000, 20000};
        avTime time = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i]->GetTime(), time);
            EXPECT_EQ(pictures[i]->GetDuration(), durations[i]);
            time += durations[i];
        }
        EXPECT_EQ(Support::Collapse(Support::Hashes(pictures)).size(), 1u);
    }
}

// A packet that does not decode gives nothing, and the next packet decodes as usual.
TEST(DecoderFFMPEGVideo, DamagedPacketGivesNothingAndNextDecodes) {
    const VideoInput& input = kInputs[2];  // MJPEG: every packet stands alone
    const std::string path = MakeInput(input);
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> reference =
        Support::ReferenceMd5(path, "yuv420p", "-sws_flags point");
    ASSERT_GE(reference.size(), 2u);
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());

    const intrusive_ptr<IDataPacket> first = video.stream->Read();
    const intrusive_ptr<IDataPacket> second = video.stream->Read();
    ASSERT_TRUE(first && second);
    const intrusive_ptr<IDataVideo> firstPicture = video.decoder->DecodeInternal(first);
    ASSERT_TRUE(firstPicture);
    video.decoder->WritePendingPicture();
    EXPECT_EQ(Support::PictureMd5(*firstPicture), reference[0]);

    for (const uint8_t fill : {0x00, 0xff}) {
        SCOPED_TRACE(static_cast<int>(fill));
        SafeAVPacket damaged(av_packet_alloc());
        ASSERT_EQ(av_new_packet(damaged.get(), 4096), 0);
        memset(damaged->data, fill, damaged->size);
        const intrusive_ptr<IDataPacket> bad = DataPacketFF::Create(
            damaged.get(), second->GetTime(), second->GetDecodeTime(), second->GetDuration(), true);
        EXPECT_FALSE(video.decoder->DecodeInternal(bad));
    }

    const intrusive_ptr<IDataVideo> secondPicture = video.decoder->DecodeInternal(second);
    ASSERT_TRUE(secondPicture);
    video.decoder->WritePendingPicture();
    EXPECT_EQ(Support::PictureMd5(*secondPicture), reference[1]);
    EXPECT_EQ(secondPicture->GetTime(), second->GetTime());
}

// A picture that libswscale cannot convert (4-bit packed BGR is no input format of it): the
// converter's exception leaves DecodeInternal with the construction arguments, the decoded frame
// is released (the raw decoder's frame references the packet's own buffer), and the decoder
// stays usable.
TEST(DecoderFFMPEGVideo, ConverterFailurePassesThroughAndReleasesFrame) {
    // ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 -c:v rawvideo -pix_fmt bgr4
    //        vdec-bgr4.nut
    const std::string path = Support::MakeMedia(
        "vdec-bgr4.nut",
        "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 -c:v rawvideo -pix_fmt bgr4");
    ASSERT_FALSE(path.empty());
    ASSERT_FALSE(sws_isSupportedInput(AV_PIX_FMT_BGR4));
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    ASSERT_EQ(video.Codec()->pix_fmt, AV_PIX_FMT_BGR4);
    const AVPixelFormat output = video.decoder->OutputFormat();
    ASSERT_NE(output, AV_PIX_FMT_BGR4);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const intrusive_ptr<IDataPacket> packet = video.stream->Read();
        ASSERT_TRUE(packet);
        ASSERT_NE(packet->GetAVPacket()->buf, nullptr);
        try {
            video.decoder->DecodeInternal(packet);
            ADD_FAILURE() << "no exception";
        } catch (const SafeSwsContext::Exception& e) {
            const std::string* text = boost::get_error_info<TagDescription>(e);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(*text, "Can't create transformation");
            EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagSrcW>(e), 64);
            EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagSrcH>(e), 48);
            EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagSrcFormat>(e), AV_PIX_FMT_BGR4);
            EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagDstFormat>(e), output);
        }
        EXPECT_EQ(av_buffer_get_ref_count(packet->GetAVPacket()->buf), 1);
        EXPECT_TRUE(video.decoder->m_scaler.IsEmpty());
    }
}

// A codec that does not know its pixel format at open: the output format is YUV420P, and the
// decoded pictures, whose frames tell their format, go straight into the pictures.
TEST(DecoderFFMPEGVideo, FormatUnknownAtOpenGivesYuv420p) {
    const std::string path = Support::MakeAvInput();
    ASSERT_FALSE(path.empty());
    OpenedVideo video = LoadVideo(path);
    video.Codec()->pix_fmt = AV_PIX_FMT_NONE;
    ASSERT_TRUE(video.Open());
    ASSERT_EQ(video.Codec()->pix_fmt, AV_PIX_FMT_NONE);
    EXPECT_EQ(video.decoder->m_pixelFormat, Conf::PIX_FMT_YUV420P);
    const std::vector<intrusive_ptr<IDataVideo>> pictures = Support::DecodeAllInternal(video);
    EXPECT_EQ(Support::Hashes(pictures), Support::ReferenceMd5(path, "yuv420p"));
    EXPECT_TRUE(video.decoder->m_scaler.IsEmpty());
}

// An Open that fails after libavcodec opened the codec (no time base anywhere) keeps only what it
// read from the description; destroying the decoder closes the codec.
TEST(DecoderFFMPEGVideo, FailedOpenKeepsDescriptionAndDestructionCloses) {
    const std::string path = Support::MakeAvInput();
    ASSERT_FALSE(path.empty());
    OpenedVideo video = LoadVideo(path);
    AVStream* stream = video.demuxer->GetFormatContext()->streams[video.index];
    const AVRational streamTimeBase = stream->time_base;
    stream->time_base = AVRational{0, 0};
    video.Codec()->time_base = AVRational{0, 0};
    EXPECT_FALSE(video.Open());
    stream->time_base = streamTimeBase;
    ASSERT_TRUE(avcodec_is_open(video.Codec()));
    EXPECT_EQ(video.decoder->m_width, 320);
    EXPECT_EQ(video.decoder->m_height, 240);
    EXPECT_FALSE(video.decoder->m_isImage);
    EXPECT_EQ(video.decoder->GetImplId(), Core::ExtractClassName("GetImplId") + " h264");
    EXPECT_EQ(video.decoder->m_pixelFormat, Conf::PIX_FMT_NONE);
    EXPECT_FALSE(video.decoder->m_released);
    video.decoder.reset();
    EXPECT_FALSE(avcodec_is_open(video.Codec()));

    // A decoder that was never opened leaves the codec alone.
    video.decoder.reset(new Support::TestVideoDecoder);
    video.decoder.reset();
    EXPECT_FALSE(avcodec_is_open(video.Codec()));
}

// A described picture size that no picture can have (a damaged header) refuses the stream before
// the codec opens: the pictures could not be made (fuzz finding: DataVideoFF::Create threw
// std::invalid_argument out of Read).
TEST(DecoderFFMPEGVideo, OpenRefusesSizesNoPictureCanHave) {
    const std::string path = Support::MakeAvInput();
    ASSERT_FALSE(path.empty());
    const struct {
        long long width, height;
    } kSizes[] = {{0, 240},        {320, 0}, {-320, 240}, {320, -1}, {1LL << 20, 1LL << 20},
                  {1LL << 32, 240}};
    for (const auto& size : kSizes) {
        OpenedVideo video = LoadVideo(path);
        const intrusive_ptr<Conf::IFormatCodecVideo> damaged = video.format->Clone();
        damaged->m_properties.SetChildT<long long>(Conf::IFormatCodecVideo::TAG_WIDTH, size.width);
        damaged->m_properties.SetChildT<long long>(Conf::IFormatCodecVideo::TAG_HEIGHT,
                                                   size.height);
        video.format = damaged;
        EXPECT_FALSE(video.Open()) << size.width << "x" << size.height;
        EXPECT_FALSE(avcodec_is_open(video.Codec())) << size.width << "x" << size.height;
    }
}

// A copy of `packet` with other times and key flag.
intrusive_ptr<IDataPacket> Retimed(const IDataPacket& packet, avTime time, avTime decodeTime,
                                   bool key) {
    SafeAVPacket copy(av_packet_alloc());
    if (!copy || av_packet_ref(copy.get(), packet.GetAVPacket()) < 0) {
        ADD_FAILURE() << "cannot copy a packet";
        return nullptr;
    }
    return DataPacketFF::Create(copy.get(), time, decodeTime, packet.GetDuration(), key);
}

const avTime kNoTime = AV_NOPTS_VALUE;

struct TimedPacket {
    avTime time;
    avTime decodeTime;
    bool key;
    avTime flushBefore;          // Flush(flushBefore) before this packet; kNoTime: no flush
    bool releaseBefore = false;  // ReleaseInternalData before this packet
};

struct TimingCase {
    const char* name;
    std::vector<TimedPacket> packets;
    std::vector<avTime> expected;  // the time of each packet's picture
};

std::ostream& operator<<(std::ostream& out, const TimingCase& c) {
    return out << c.name;
}

const TimingCase kTimingCases[] = {
    {"RepeatedTimestampAdvancesByLastStep",
     {{0, 0, true, kNoTime}, {40000, 40000, true, kNoTime}, {40000, 40000, true, kNoTime}},
     {0, 40000, 80000}},
    // Without any time the pictures start at the start position, one frame (25 fps) apart.
    {"NoTimestampsStartAtPositionOneFrameApart",
     {{kNoTime, kNoTime, true, kNoTime}, {kNoTime, kNoTime, true, kNoTime}},
     {0, 40000}},
    // A time far ahead is no frame step: the pictures after it, back on their own times, keep
    // them (the wrapper drops the one that jumped).
    {"JumpAheadIsNoStep",
     {{0, 0, true, kNoTime},
      {40000, 40000, true, kNoTime},
      {10040000, 10040000, true, kNoTime},
      {80000, 80000, true, kNoTime},
      {80000, 80000, true, kNoTime}},
     {0, 40000, 10040000, 80000, 120000}},
    // After a repeated time has moved the output one step ahead, the pictures follow their own
    // times again (the one that does not advance is dropped by the wrapper).
    {"RunningAheadFollowsOwnTimesAgain",
     {{0, 0, true, kNoTime},
      {40000, 40000, true, kNoTime},
      {40000, 40000, true, kNoTime},
      {80000, 80000, true, kNoTime},
      {120000, 120000, true, kNoTime}},
     {0, 40000, 80000, 80000, 120000}},
    // A gap is no frame step either: a repeated time after it advances by the last real step.
    {"GapIsNoStep",
     {{0, 0, true, kNoTime},
      {40000, 40000, true, kNoTime},
      {1040000, 1040000, true, kNoTime},
      {1040000, 1040000, true, kNoTime}},
     {0, 40000, 1040000, 1080000}},
    // Once decided, decode times replace even the presentation times that packets do have.
    {"DecodeTimesStandInWhenFirstKeyPacketHasNoTime",
     {{kNoTime, 0, true, kNoTime}, {500000, 40000, true, kNoTime}, {600000, 80000, false, kNoTime}},
     {0, 40000, 80000}},
    // Packets before the first key packet do not decide.
    {"DecisionWaitsForFirstKeyPacket",
     {{kNoTime, 0, false, kNoTime}, {500000, 40000, true, kNoTime}, {540000, 80000, true, kNoTime}},
     {0, 500000, 540000}},
    // After a flush the first key packet decides again.
    {"FlushDecidesAgain",
     {{kNoTime, 0, true, kNoTime},
      {kNoTime, 40000, true, kNoTime},
      {80000, 0, true, 80000},
      {120000, 40000, true, kNoTime}},
     {0, 40000, 80000, 120000}},
    // So it does after a release, which closes the codec but leaves the picture timing as it was.
    {"ReleaseDecidesAgain",
     {{kNoTime, 0, true, kNoTime},
      {kNoTime, 40000, true, kNoTime},
      {200000, 0, true, kNoTime, true},
      {240000, 40000, true, kNoTime}},
     {0, 40000, 200000, 240000}},
    // The first picture after a flush moves to the position when it starts less than 250 ms
    // after it.
    {"FirstPictureSnapsToPosition",
     {{100000, 100000, true, 0}, {140000, 140000, true, kNoTime}},
     {0, 140000}},
    {"FirstPictureJustInsideSnapWindow",
     {{1249999, 1249999, true, 1000000}, {1289999, 1289999, true, kNoTime}},
     {1000000, 1289999}},
    {"FirstPictureAtSnapWindowEndKeepsTime",
     {{250000, 250000, true, 0}, {290000, 290000, true, kNoTime}},
     {250000, 290000}},
    {"FirstPictureBeforePositionKeepsTime",
     {{90000, 90000, true, 100000}, {130000, 130000, true, kNoTime}},
     {90000, 130000}},
};

class TimingTest : public ::testing::TestWithParam<TimingCase> {};

// Picture times for packets of an intra-only codec (MJPEG, no reordering) whose times are set
// by the test: best-effort timestamps, the decode-time rule and the snap to the flush position.
TEST_P(TimingTest, PictureTimesFollowPacketTimes) {
    const TimingCase& c = GetParam();
    const std::string path = MakeInput(kInputs[2]);
    ASSERT_FALSE(path.empty());
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    const intrusive_ptr<IDataPacket> source = video.stream->Read();
    ASSERT_TRUE(source);
    ASSERT_EQ(c.packets.size(), c.expected.size());
    for (size_t i = 0; i < c.packets.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const TimedPacket& timed = c.packets[i];
        if (timed.flushBefore != kNoTime) {
            video.decoder->Flush(timed.flushBefore);
        }
        if (timed.releaseBefore) {
            video.decoder->ReleaseInternalData();
        }
        const intrusive_ptr<IDataVideo> picture = video.decoder->DecodeInternal(
            Retimed(*source, timed.time, timed.decodeTime, timed.key));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->GetTime(), c.expected[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimingTest, ::testing::ValuesIn(kTimingCases),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                             return std::string(info.param.name);
                         });

// A packet after the end of the input (without a flush) is decoded: the drained codec starts
// afresh instead of refusing all further input.
TEST(DecoderFFMPEGVideo, PacketAfterDrainDecodes) {
    const std::string path = MakeInput(kInputs[2]);  // MJPEG
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> reference =
        Support::ReferenceMd5(path, "yuv420p", "-sws_flags point");
    ASSERT_FALSE(reference.empty());
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    const intrusive_ptr<IDataPacket> packet = video.stream->Read();
    ASSERT_TRUE(packet);
    ASSERT_TRUE(video.decoder->DecodeInternal(packet));
    EXPECT_FALSE(video.decoder->DecodeInternal(nullptr));
    EXPECT_TRUE(video.decoder->m_decodeAdapter.IsDraining());
    const intrusive_ptr<IDataVideo> again = video.decoder->DecodeInternal(packet);
    ASSERT_TRUE(again);
    video.decoder->WritePendingPicture();
    EXPECT_EQ(Support::PictureMd5(*again), reference[0]);
}

// A picture of a codec without frame threads, converted or copied, is written at the call after
// the one that gave it, when the caller has let go of the picture handed out before: a caller
// that keeps no picture gets every picture in the same memory, and they are the pictures ffmpeg
// gives. A picture given by the last call goes with a flush unwritten.
TEST(DecoderFFMPEGVideo, PictureWrittenWhenTheLastOneIsGone) {
    for (const VideoInput* input : {&kInputs[2] /* MJPEG: converted */, &kInputs[6] /* raw */}) {
        SCOPED_TRACE(input->name);
        const std::string path = MakeInput(*input);
        ASSERT_FALSE(path.empty());
        const std::vector<std::string> reference =
            Support::ReferenceMd5(path, av_get_pix_fmt_name(ExpectedOutput(*input)),
                                  input->path == kConvert ? "-sws_flags point" : "");
        OpenedVideo video = LoadVideo(path);
        ASSERT_TRUE(video.Open());
        ASSERT_EQ(video.Codec()->active_thread_type & FF_THREAD_FRAME, 0);

        std::vector<std::string> hashes;
        std::set<const uint8_t*> planes;
        intrusive_ptr<IDataPacket> first;
        for (int calls = 0; calls < 1000; ++calls) {
            const intrusive_ptr<IDataPacket> packet = video.stream->Read();
            if (!first) {
                first = packet;
            }
            const intrusive_ptr<IDataVideo> picture = video.decoder->Decode(packet);
            if (picture) {
                hashes.push_back(Support::PictureMd5(*picture));
                planes.insert(picture->GetAVFrame()->data[0]);
            } else if (!packet) {
                break;
            }
        }
        EXPECT_EQ(Support::Collapse(hashes), Support::Collapse(reference));
        EXPECT_EQ(planes.size(), 1u);

        ASSERT_TRUE(first);
        video.decoder->Flush(0);
        const intrusive_ptr<IDataVideo> unwritten = video.decoder->DecodeInternal(first);
        ASSERT_TRUE(unwritten);
        video.decoder->Flush(0);
        EXPECT_EQ(unwritten->GetAVFrame()->data[0], nullptr);
        const intrusive_ptr<IDataVideo> next = video.decoder->DecodeInternal(first);
        ASSERT_TRUE(next);
        video.decoder->WritePendingPicture();
        EXPECT_EQ(Support::PictureMd5(*next), reference[0]);
    }
}

// At the end of the input the codec's delayed pictures come out one per call.
TEST(DecoderFFMPEGVideo, DrainingGivesDelayedPicturesOnePerCall) {
    const std::string path = Support::MakeAvInput();
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> reference = Support::ReferenceMd5(path, "yuv420p");
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());

    std::vector<intrusive_ptr<IDataVideo>> pictures;
    size_t fromPackets = 0;
    while (intrusive_ptr<IDataPacket> packet = video.stream->Read()) {
        if (intrusive_ptr<IDataVideo> picture = video.decoder->DecodeInternal(packet)) {
            pictures.push_back(picture);
            ++fromPackets;
        }
    }
    while (intrusive_ptr<IDataVideo> picture = video.decoder->DecodeInternal(nullptr)) {
        pictures.push_back(picture);
        ASSERT_LE(pictures.size(), reference.size());
    }
    // B-frames keep at least one picture back; frame threads keep more.
    EXPECT_GE(pictures.size() - fromPackets, 2u);
    EXPECT_FALSE(video.decoder->DecodeInternal(nullptr));
    EXPECT_EQ(Support::Hashes(pictures), reference);
}

// A seek into the middle of a group of pictures: decoding starts at the key frame before the
// target, the picture covering the target leaves first with its start offset, and the pictures
// from there on are those of a full decode. libdav1d is flushed by a reopen (its own flush can
// deadlock its threads on damaged streams): the same pictures.
struct SeekInput {
    const char* name;
    const char* file;
    const char* ffmpegArgs;  // null: Support::MakeAvInput
    bool reopensOnFlush;
};

std::ostream& operator<<(std::ostream& out, const SeekInput& c) {
    return out << c.name;
}

const SeekInput kSeekInputs[] = {
    {"H264", "vdec-av.mkv", nullptr, false},
    {"Av1Dav1d", "vdec-av1.mkv",
     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libsvtav1 -preset 12 -g 25", true},
};

class SeekIntoGroupTest : public ::testing::TestWithParam<SeekInput> {};

TEST_P(SeekIntoGroupTest, DeliversCoveringPictureThenThoseOfAFullDecode) {
    const SeekInput& c = GetParam();
    const std::string path =
        c.ffmpegArgs == nullptr ? Support::MakeAvInput() : Support::MakeMedia(c.file, c.ffmpegArgs);
    ASSERT_FALSE(path.empty());
    OpenedVideo full = LoadVideo(path);
    ASSERT_TRUE(full.Open());
    const std::vector<intrusive_ptr<IDataVideo>> all = Support::DecodeAllWrapped(full);
    // Key frames every 25 pictures (1 s): picture 37 lies half-way through the second group.
    const size_t first = 37;
    ASSERT_GT(all.size(), first + 1);
    const avTime target = all[first]->GetTime() + 10000;
    ASSERT_LT(target, all[first + 1]->GetTime());

    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    for (int i = 0; i < 10; ++i) {
        video.decoder->Decode(video.stream->Read());
    }
    video.stream->RequestSeek(target, nullptr);
    ASSERT_TRUE(video.stream->DoSeek());
    video.decoder->Flush(target);
    EXPECT_EQ(video.decoder->m_released, c.reopensOnFlush);
    EXPECT_EQ(avcodec_is_open(video.Codec()) != 0, !c.reopensOnFlush);
    const std::vector<intrusive_ptr<IDataVideo>> pictures = Support::DecodeAllWrapped(video);
    EXPECT_TRUE(avcodec_is_open(video.Codec()));
    ASSERT_EQ(pictures.size(), all.size() - first);
    EXPECT_EQ(pictures[0]->GetStartOffset(), 10000);
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(pictures[i]->GetTime(), all[first + i]->GetTime());
        EXPECT_EQ(pictures[i]->GetDuration(), all[first + i]->GetDuration());
        EXPECT_EQ(Support::PictureMd5(*pictures[i]), Support::PictureMd5(*all[first + i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SeekIntoGroupTest, ::testing::ValuesIn(kSeekInputs),
                         [](const ::testing::TestParamInfo<SeekInput>& info) {
                             return std::string(info.param.name);
                         });

// After ReleaseInternalData the codec (h264 with frame threads) is closed; the next decode call
// opens it again and decodes the stream as before.
TEST(DecoderFFMPEGVideo, ReleaseThenDecodeReopens) {
    const std::string path = Support::MakeAvInput();
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> reference = Support::ReferenceMd5(path, "yuv420p");
    OpenedVideo video = LoadVideo(path);
    ASSERT_TRUE(video.Open());
    if (av_cpu_count() > 1) {
        EXPECT_NE(video.Codec()->active_thread_type & FF_THREAD_FRAME, 0);
    }
    for (int i = 0; i < 10; ++i) {
        video.decoder->Decode(video.stream->Read());
    }
    video.decoder->ReleaseInternalData();
    EXPECT_TRUE(video.decoder->m_released);
    EXPECT_FALSE(avcodec_is_open(video.Codec()));
    EXPECT_TRUE(video.decoder->m_scaler.IsEmpty());

    video.stream->RequestSeek(0, nullptr);
    ASSERT_TRUE(video.stream->DoSeek());
    video.decoder->Flush(0);
    const std::vector<intrusive_ptr<IDataVideo>> pictures = Support::DecodeAllWrapped(video);
    EXPECT_FALSE(video.decoder->m_released);
    EXPECT_TRUE(avcodec_is_open(video.Codec()));
    if (av_cpu_count() > 1) {
        EXPECT_NE(video.Codec()->active_thread_type & FF_THREAD_FRAME, 0);
    }
    EXPECT_EQ(Support::Collapse(Support::Hashes(pictures)), Support::Collapse(reference));
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
