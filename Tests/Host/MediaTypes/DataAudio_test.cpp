/*
 * Creates audio blocks from a sample description and a sample count, then checks them through the
 * AVFrame they expose. The description decides the plane count, sample format, rate and channel
 * layout of the frame, and the count and rate together give the duration in microseconds. Blocks
 * are held by intrusive_ptr, and a frame may be used again once its block is dropped, so creation
 * has to clear what the previous user left. Descriptions that cannot be turned into a frame are
 * refused with std::invalid_argument.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "Host/ConfInt/PixelFormats.h"
#include "Host/MediaTypes/DataFF.h"

namespace Yoruna {
namespace {

// The silence byte is 0x80 for the unsigned 8-bit formats, whose midpoint is 128, and 0 for the
// others, since signed and floating-point zero consist of zero bytes.
struct SilenceCase {
    Conf::SampleFormats format;
    const char* label;
    uint8_t silence;
};

class AudioSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(AudioSilence, EverySampleOfEveryPlaneIsSilent) {
    Conf::SampleInfo info;
    // The surround layout has three channels, so planar formats get three planes, and a fill that
    // assumed one or two channels would leave bytes untouched.
    info.Init(GetParam().format, 48000, AV_CH_LAYOUT_SURROUND);
    const int count = 1001;
    intrusive_ptr<IDataAudio> block = DataAudioFF::CreateBySampleCount(info, count);
    AVFrame* frame = block->GetAVFrame();
    ASSERT_NE(nullptr, frame);
    const int planes = info.GetPlaneCount();
    // A packed format holds all channels in one plane, a planar one holds a single channel in
    // each. With 1001 samples, s16 has one plane of 1001 * 2 * 3 = 6006 bytes and s16p has three
    // of 2002.
    const size_t planeBytes = static_cast<size_t>(count) * info.GetBytesPerSample() *
                              (info.IsPlanar() ? 1 : info.m_channels);
    for (int p = 0; p < planes; ++p) {
        ASSERT_NE(nullptr, frame->extended_data[p]);
        // 0x5a is neither of the silence values, so each byte that FillSilence misses is found by
        // the loop below.
        std::memset(frame->extended_data[p], 0x5a, planeBytes);
    }
    block->FillSilence();
    for (int p = 0; p < planes; ++p) {
        for (size_t i = 0; i < planeBytes; ++i) {
            ASSERT_EQ(GetParam().silence, frame->extended_data[p][i])
                << "plane " << p << " byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, AudioSilence,
                         ::testing::Values(SilenceCase{Conf::SAMPLE_FMT_U8, "u8", 0x80},
                                           SilenceCase{Conf::SAMPLE_FMT_S16, "s16", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_S32, "s32", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_FLT, "flt", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_DBL, "dbl", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_U8P, "u8p", 0x80},
                                           SilenceCase{Conf::SAMPLE_FMT_S16P, "s16p", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_S32P, "s32p", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_FLTP, "fltp", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_DBLP, "dblp", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_S64, "s64", 0},
                                           SilenceCase{Conf::SAMPLE_FMT_S64P, "s64p", 0}),
                         [](const ::testing::TestParamInfo<SilenceCase>& info) {
                             // The label becomes part of the test name, so it must be unique and
                             // contain only letters, digits or underscores.
                             return std::string(info.param.label);
                         });

TEST(DataAudio, FrameDescribesTheBlock) {
    Conf::SampleInfo info;
    info.Init(Conf::SAMPLE_FMT_S16P, 44100, AV_CH_LAYOUT_STEREO);
    intrusive_ptr<IDataAudio> block = DataAudioFF::CreateBySampleCount(info, 441);
    EXPECT_EQ(info, block->GetSampleInfo());
    EXPECT_EQ(441, block->GetSampleCount());
    // 441 samples at 44100 Hz last 10 ms, which is 10000 us.
    EXPECT_EQ(10000, block->GetDuration());
    const AVFrame* frame = block->GetAVFrame();
    EXPECT_EQ(441, frame->nb_samples);
    EXPECT_EQ(AV_SAMPLE_FMT_S16P, frame->format);
    EXPECT_EQ(44100, frame->sample_rate);
    EXPECT_EQ(AV_CHANNEL_ORDER_NATIVE, frame->ch_layout.order);
    EXPECT_EQ(AV_CH_LAYOUT_STEREO, frame->ch_layout.u.mask);
    EXPECT_EQ(2, frame->ch_layout.nb_channels);
    // Stereo in a planar format needs a second plane; a packed block would leave this pointer
    // null.
    EXPECT_NE(nullptr, frame->data[1]);
    // The frame and description calls above must not leave an extra reference on the block.
    EXPECT_EQ(1, block->GetRefCount());
}

// Blocks reuse the frames of dropped blocks: a new block shows nothing of the one before it.
TEST(DataAudio, ANewBlockKeepsNothingOfADroppedOne) {
    Conf::SampleInfo first;
    first.Init(Conf::SAMPLE_FMT_FLTP, 48000, AV_CH_LAYOUT_5POINT1);
    intrusive_ptr<IDataAudio> dropped = DataAudioFF::CreateBySampleCount(first, 4800);
    AVFrame* old = dropped->GetAVFrame();
    old->pts = 1234;
    // Timestamp, flags, metadata and side data are set by hand because setting a new format and
    // sample count on a reused frame would not by itself clear them.
    old->flags = AV_FRAME_FLAG_CORRUPT;
    av_dict_set(&old->metadata, "key", "value", 0);
    ASSERT_NE(nullptr, av_frame_new_side_data(old, AV_FRAME_DATA_REPLAYGAIN, 16));
    // Gives up the test's reference before the next block is created, so that the frame can be
    // reused. The pointer old must not be used after this.
    dropped.reset();

    Conf::SampleInfo second;
    // Differs from the first description in format, rate and layout, so a value carried over from
    // the old frame cannot pass for a new one.
    second.Init(Conf::SAMPLE_FMT_S16, 8000, AV_CH_LAYOUT_MONO);
    intrusive_ptr<IDataAudio> block = DataAudioFF::CreateBySampleCount(second, 80);
    const AVFrame* frame = block->GetAVFrame();
    EXPECT_EQ(80, frame->nb_samples);
    EXPECT_EQ(AV_SAMPLE_FMT_S16, frame->format);
    EXPECT_EQ(8000, frame->sample_rate);
    EXPECT_EQ(AV_CH_LAYOUT_MONO, frame->ch_layout.u.mask);
    EXPECT_EQ(1, frame->ch_layout.nb_channels);
    // Packed mono uses one plane, so the pointers of the earlier six-channel planar block must be
    // gone.
    EXPECT_EQ(nullptr, frame->data[1]);
    EXPECT_EQ(AV_NOPTS_VALUE, frame->pts);
    EXPECT_EQ(0, frame->flags);
    EXPECT_EQ(nullptr, frame->metadata);
    EXPECT_EQ(0, frame->nb_side_data);
    EXPECT_EQ(10000, block->GetDuration());
    // The block's time starts at 0 although the frame's pts is unset.
    EXPECT_EQ(0, block->GetTime());
}

TEST(DataAudio, DurationIsRoundedFromSampleCount) {
    Conf::SampleInfo info;
    info.Init(Conf::SAMPLE_FMT_FLT, 44100, AV_CH_LAYOUT_MONO);
    // 1024 / 44100 s = 23219.95 us.
    EXPECT_EQ(23220, DataAudioFF::CreateBySampleCount(info, 1024)->GetDuration());
    // A count of zero is valid: the block has no duration, yet its first data pointer is set and
    // filling it with silence must do no harm.
    intrusive_ptr<IDataAudio> empty = DataAudioFF::CreateBySampleCount(info, 0);
    EXPECT_EQ(0, empty->GetDuration());
    EXPECT_EQ(0, empty->GetSampleCount());
    EXPECT_NE(nullptr, empty->GetAVFrame()->data[0]);
    empty->FillSilence();
}

// The fields are set directly, without Init and without a channel mask. The unspecified channel
// order lets the frame carry the count of 3 without saying which speaker each channel belongs to.
TEST(DataAudio, LayoutlessInfoKeepsChannelCount) {
    Conf::SampleInfo info;
    info.m_sampleFormat = Conf::SAMPLE_FMT_S32;
    info.m_sampleRate = 8000;
    info.m_channels = 3;
    intrusive_ptr<IDataAudio> block = DataAudioFF::CreateBySampleCount(info, 16);
    EXPECT_EQ(3, block->GetAVFrame()->ch_layout.nb_channels);
    EXPECT_EQ(AV_CHANNEL_ORDER_UNSPEC, block->GetAVFrame()->ch_layout.order);
}

// The rate and format cases each copy a valid description and spoil one field, so the exception
// can only come from that field. The first case keeps the description valid and passes a negative
// count instead.
TEST(DataAudio, RejectsUnusableDescriptions) {
    Conf::SampleInfo info;
    info.Init(Conf::SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO);
    EXPECT_THROW(DataAudioFF::CreateBySampleCount(info, -1), std::invalid_argument);
    Conf::SampleInfo noRate = info;
    noRate.m_sampleRate = 0;
    EXPECT_THROW(DataAudioFF::CreateBySampleCount(noRate, 10), std::invalid_argument);
    Conf::SampleInfo noFormat = info;
    noFormat.m_sampleFormat = Conf::SAMPLE_FMT_NONE;
    EXPECT_THROW(DataAudioFF::CreateBySampleCount(noFormat, 10), std::invalid_argument);
    Conf::SampleInfo noChannels;
    // A mask of 0 has no bits set and so names no channels.
    noChannels.Init(Conf::SAMPLE_FMT_S16, 48000, 0);
    EXPECT_THROW(DataAudioFF::CreateBySampleCount(noChannels, 10), std::invalid_argument);
}

}  // namespace
}  // namespace Yoruna
