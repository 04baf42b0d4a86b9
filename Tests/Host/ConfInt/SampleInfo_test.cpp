/*
 * Checks how a sample description is filled and compared, and how the host's sample and pixel
 * format enums map to FFmpeg's and back. One parameterized test takes each sample format through
 * both conversions and then through a SampleInfo set up with it. The FFmpeg name in each table is
 * the independent reference: a round trip alone would still pass if two formats were swapped in
 * both directions. Values without a counterpart must give the NONE constant of the other side.
 */
#include "Host/ConfInt/SampleInfo.h"

#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include "Host/ConfInt/PixelFormats.h"

namespace Yoruna {
namespace Conf {
namespace {

TEST(SampleInfo, InitCountsChannelsOfLayout) {
    SampleInfo info;
    info.Init(SAMPLE_FMT_S16, 44100, AV_CH_LAYOUT_STEREO);
    EXPECT_EQ(44100, info.m_sampleRate);
    EXPECT_EQ(SAMPLE_FMT_S16, info.m_sampleFormat);
    EXPECT_EQ(AV_CH_LAYOUT_STEREO, info.m_channelLayout);
    EXPECT_EQ(2, info.m_channels);
    info.Init(SAMPLE_FMT_S16, 44100, AV_CH_LAYOUT_7POINT1);
    EXPECT_EQ(8, info.m_channels);
    // A layout of 0 has no channel bits, so the count must drop to 0. Calling Init again on the
    // same object also shows that the 8 from the previous call does not linger.
    info.Init(SAMPLE_FMT_S16, 44100, 0);
    EXPECT_EQ(0, info.m_channels);
}

TEST(SampleInfo, FirstMemberIsSampleRate) {
    SampleInfo info;
    info.Init(SAMPLE_FMT_U8, 22050, AV_CH_LAYOUT_MONO);
    // Reads the start of the object as an int, so the rate has to sit at offset 0. A member placed
    // ahead of it, or a virtual function, would change what is read here.
    EXPECT_EQ(22050, *reinterpret_cast<const int*>(&info));
}

TEST(SampleInfo, ComparesEveryField) {
    SampleInfo a;
    a.Init(SAMPLE_FMT_FLT, 48000, AV_CH_LAYOUT_STEREO);
    SampleInfo b = a;
    EXPECT_TRUE(a == b);
    // Each change is made to a fresh copy of a, so an inequality can only come from that one
    // field. The channel count is compared in its own right, although Init derives it from the
    // layout.
    b.m_channels = 3;
    EXPECT_TRUE(a != b);
    b = a;
    b.m_sampleRate = 44100;
    EXPECT_TRUE(a != b);
    b = a;
    b.m_sampleFormat = SAMPLE_FMT_FLTP;
    EXPECT_TRUE(a != b);
    b = a;
    // This layout also has two channels, so only the layout mask tells a and b apart.
    b.m_channelLayout = AV_CH_LAYOUT_STEREO_DOWNMIX;
    EXPECT_TRUE(a != b);
}

struct SampleFormatCase {
    SampleFormats format;
    const char* ffmpegName;
    int bytes;
    bool planar;
};

class SampleFormatTable : public ::testing::TestWithParam<SampleFormatCase> {};

TEST_P(SampleFormatTable, LayoutMatchesFFmpegFormatOfSameName) {
    const SampleFormatCase& c = GetParam();
    const AVSampleFormat ffmpeg = FFmpegSampleFormat(c.format);
    // Stops the row here, because FFmpeg has no name to give for AV_SAMPLE_FMT_NONE.
    ASSERT_NE(AV_SAMPLE_FMT_NONE, ffmpeg);
    EXPECT_STREQ(c.ffmpegName, av_get_sample_fmt_name(ffmpeg));
    EXPECT_EQ(c.format, SampleFormatFromFFmpeg(ffmpeg));

    SampleInfo info;
    // Three channels separate the two cases: a planar format has one plane per channel, so 3, and
    // an interleaved one has 1.
    info.Init(c.format, 8000, AV_CH_LAYOUT_SURROUND);
    EXPECT_EQ(c.bytes, info.GetBytesPerSample());
    EXPECT_EQ(c.planar, info.IsPlanar());
    EXPECT_EQ(c.planar ? 3 : 1, info.GetPlaneCount());
}

INSTANTIATE_TEST_SUITE_P(AllFormats, SampleFormatTable,
                         ::testing::Values(SampleFormatCase{SAMPLE_FMT_U8, "u8", 1, false},
                                           SampleFormatCase{SAMPLE_FMT_S16, "s16", 2, false},
                                           SampleFormatCase{SAMPLE_FMT_S32, "s32", 4, false},
                                           SampleFormatCase{SAMPLE_FMT_FLT, "flt", 4, false},
                                           SampleFormatCase{SAMPLE_FMT_DBL, "dbl", 8, false},
                                           SampleFormatCase{SAMPLE_FMT_U8P, "u8p", 1, true},
                                           SampleFormatCase{SAMPLE_FMT_S16P, "s16p", 2, true},
                                           SampleFormatCase{SAMPLE_FMT_S32P, "s32p", 4, true},
                                           SampleFormatCase{SAMPLE_FMT_FLTP, "fltp", 4, true},
                                           SampleFormatCase{SAMPLE_FMT_DBLP, "dblp", 8, true},
                                           SampleFormatCase{SAMPLE_FMT_S64, "s64", 8, false},
                                           SampleFormatCase{SAMPLE_FMT_S64P, "s64p", 8, true}),
                         [](const ::testing::TestParamInfo<SampleFormatCase>& info) {
                             // gtest wants unique suffixes made of letters, digits and
                             // underscores, which these names are.
                             return std::string(info.param.ffmpegName);
                         });

TEST(SampleFormatTable, UnknownFormats) {
    EXPECT_EQ(AV_SAMPLE_FMT_NONE, FFmpegSampleFormat(SAMPLE_FMT_NONE));
    // An enum variable can hold a number that has no mapping; it must give NONE just as the named
    // constant does.
    EXPECT_EQ(AV_SAMPLE_FMT_NONE, FFmpegSampleFormat(static_cast<SampleFormats>(12)));
    EXPECT_EQ(SAMPLE_FMT_NONE, SampleFormatFromFFmpeg(AV_SAMPLE_FMT_NONE));
    SampleInfo none;
    EXPECT_EQ(0, none.GetBytesPerSample());
    EXPECT_FALSE(none.IsPlanar());
}

TEST(PixelFormatTable, EachHostFormatIsTheFFmpegFormatOfSameName) {
    // A name's position is the numeric value of its host format, so index 5 must be nv12.
    // Reordering the enum or this list alone breaks the pairing, and a format added without a name
    // leaves a null entry that fails the name check.
    const char* const names[PIX_FMT_COUNT] = {
        "yuv420p", "rgb24", "bgr24", "yuv422p", "yuv444p",  "nv12",     "nv21",    "argb",
        "rgba",    "abgr",  "bgra",  "yuv440p", "yuva420p", "yuva444p", "yuva422p"};
    for (int i = 0; i < PIX_FMT_COUNT; ++i) {
        const PixFmt format = static_cast<PixFmt>(i);
        const AVPixelFormat ffmpeg = FFmpegPixelFormat(format);
        ASSERT_NE(AV_PIX_FMT_NONE, ffmpeg) << names[i];
        EXPECT_STREQ(names[i], av_get_pix_fmt_name(ffmpeg));
        EXPECT_EQ(format, PixelFormatFromFFmpeg(ffmpeg));
    }
    EXPECT_EQ(AV_PIX_FMT_NONE, FFmpegPixelFormat(PIX_FMT_NONE));
    EXPECT_EQ(AV_PIX_FMT_NONE, FFmpegPixelFormat(PIX_FMT_COUNT));
    // A real FFmpeg format, but one that is not in the list above.
    EXPECT_EQ(PIX_FMT_NONE, PixelFormatFromFFmpeg(AV_PIX_FMT_GRAY8));
    EXPECT_EQ(PIX_FMT_NONE, PixelFormatFromFFmpeg(AV_PIX_FMT_NONE));
}

}  // namespace
}  // namespace Conf
}  // namespace Yoruna
