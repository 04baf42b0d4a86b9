// Format conversions of the FFmpeg support library.
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include "Host/FFWrapper/FFWrapper.h"

namespace Yoruna {
namespace Proc {
namespace {

// Each host format is named after the FFmpeg format whose layout it has.
struct PixelCase {
    Conf::PixFmt host;
    const char* ffmpegName;
};
// One table serves both directions: the host format is converted to FFmpeg's, checked by name, and
// converted back.
const PixelCase kPixelCases[] = {
    {Conf::PIX_FMT_YUV420P, "yuv420p"},   {Conf::PIX_FMT_RGB24, "rgb24"},
    {Conf::PIX_FMT_BGR24, "bgr24"},       {Conf::PIX_FMT_YUV422P, "yuv422p"},
    {Conf::PIX_FMT_YUV444P, "yuv444p"},   {Conf::PIX_FMT_NV12, "nv12"},
    {Conf::PIX_FMT_NV21, "nv21"},         {Conf::PIX_FMT_ARGB, "argb"},
    {Conf::PIX_FMT_RGBA, "rgba"},         {Conf::PIX_FMT_ABGR, "abgr"},
    {Conf::PIX_FMT_BGRA, "bgra"},         {Conf::PIX_FMT_YUV440P, "yuv440p"},
    {Conf::PIX_FMT_YUVA420P, "yuva420p"}, {Conf::PIX_FMT_YUVA444P, "yuva444p"},
    {Conf::PIX_FMT_YUVA422P, "yuva422p"},
};

TEST(PixelFormatTest, AllFifteenFormatsRoundTripWithTheirLayouts) {
    // Ties the table to the enumeration: when PIX_FMT_COUNT changes, this fails until the table
    // has the matching number of rows.
    ASSERT_EQ(sizeof(kPixelCases) / sizeof(kPixelCases[0]), size_t(Conf::PIX_FMT_COUNT));
    for (const PixelCase& c : kPixelCases) {
        const AVPixelFormat ffmpeg = PixelFormatFFMPEGFromYoruna(c.host);
        // Stops the test here, since AV_PIX_FMT_NONE has no name to compare in the next check.
        ASSERT_NE(ffmpeg, AV_PIX_FMT_NONE) << c.ffmpegName;
        // Comparing FFmpeg's own name checks the layout independently. A round trip alone would
        // also pass if two formats were swapped in both directions.
        EXPECT_STREQ(av_get_pix_fmt_name(ffmpeg), c.ffmpegName);
        EXPECT_EQ(PixelFormatYorunaFromFFMPEGSafe(ffmpeg), c.host) << c.ffmpegName;
    }
}

// The sources include near misses: YUVJ420P has the planes of YUV420P but full-range samples, and
// YUV420P10LE differs in depth. Neither may be folded into the 8-bit host format. AV_PIX_FMT_NONE
// and AV_PIX_FMT_NB are the values just outside FFmpeg's valid range.
TEST(PixelFormatTest, FormatsOutsideTheListHaveNoTwin) {
    for (AVPixelFormat format : {AV_PIX_FMT_NONE, AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUVJ420P,
                                 AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_PAL8, AV_PIX_FMT_NB}) {
        EXPECT_EQ(PixelFormatYorunaFromFFMPEGSafe(format), Conf::PIX_FMT_NONE) << format;
    }
    EXPECT_EQ(PixelFormatFFMPEGFromYoruna(Conf::PIX_FMT_NONE), AV_PIX_FMT_NONE);
    // PIX_FMT_COUNT is a bound and not a format, so it must map to none like any other value
    // without a twin.
    EXPECT_EQ(PixelFormatFFMPEGFromYoruna(Conf::PIX_FMT_COUNT), AV_PIX_FMT_NONE);
}

// Packed and planar variants are separate formats here; in FFmpeg's names the trailing p marks the
// planar one. Mixing up s16 and s16p would keep the sample size but change the number of data
// planes, which the name check catches.
TEST(SampleFormatTest, AllFormatsRoundTripByName) {
    struct Case {
        Conf::SampleFormats host;
        const char* ffmpegName;
    };
    const Case cases[] = {
        {Conf::SAMPLE_FMT_U8, "u8"},     {Conf::SAMPLE_FMT_S16, "s16"},
        {Conf::SAMPLE_FMT_S32, "s32"},   {Conf::SAMPLE_FMT_FLT, "flt"},
        {Conf::SAMPLE_FMT_DBL, "dbl"},   {Conf::SAMPLE_FMT_U8P, "u8p"},
        {Conf::SAMPLE_FMT_S16P, "s16p"}, {Conf::SAMPLE_FMT_S32P, "s32p"},
        {Conf::SAMPLE_FMT_FLTP, "fltp"}, {Conf::SAMPLE_FMT_DBLP, "dblp"},
        {Conf::SAMPLE_FMT_S64, "s64"},   {Conf::SAMPLE_FMT_S64P, "s64p"},
    };
    for (const Case& c : cases) {
        const AVSampleFormat ffmpeg = SampleFormatFFMPEGFromYoruna(c.host);
        EXPECT_STREQ(av_get_sample_fmt_name(ffmpeg), c.ffmpegName);
        EXPECT_EQ(SampleFormatYorunaFromFFMPEG(ffmpeg), c.host) << c.ffmpegName;
    }
    EXPECT_EQ(SampleFormatYorunaFromFFMPEG(AV_SAMPLE_FMT_NONE), Conf::SAMPLE_FMT_NONE);
    // AV_SAMPLE_FMT_NB is one past the last format, so this covers the upper end as
    // AV_SAMPLE_FMT_NONE, which is -1, covers the lower.
    EXPECT_EQ(SampleFormatYorunaFromFFMPEG(AV_SAMPLE_FMT_NB), Conf::SAMPLE_FMT_NONE);
    EXPECT_EQ(SampleFormatFFMPEGFromYoruna(Conf::SAMPLE_FMT_NONE), AV_SAMPLE_FMT_NONE);
}

TEST(ChannelLayoutTest, KeepsFFmpegsChannelBits) {
    EXPECT_EQ(ChannelLayoutYorunaFromFFMPEG(AV_CH_LAYOUT_MONO), AV_CH_LAYOUT_MONO);
    EXPECT_EQ(ChannelLayoutYorunaFromFFMPEG(AV_CH_LAYOUT_5POINT1_BACK), AV_CH_LAYOUT_5POINT1_BACK);
    EXPECT_EQ(ChannelLayoutYorunaFromFFMPEG(AV_CH_LAYOUT_7POINT1), AV_CH_LAYOUT_7POINT1);
}

}  // namespace
}  // namespace Proc
}  // namespace Yoruna
