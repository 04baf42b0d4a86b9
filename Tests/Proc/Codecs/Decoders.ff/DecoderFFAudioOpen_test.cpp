// Opening the audio decoder on real streams: the layout chosen for codecs that name none, the
// streams it refuses, the size of a FIFO sample per format, and a release and reopen of the codec
// in mid-stream.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "Host/FFWrapper/FFWrapper.h"
#include "Tests/Proc/Codecs/Decoders.ff/AudioTestSupport.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

namespace Support = Yoruna::Test;

// NUT keeps no channel layout: the codec reports none.
std::string PcmInput(int channels) {
    // ffmpeg -f lavfi -i aevalsrc='0.1|0.1|...':d=0.5:s=8000 -c:a pcm_s16le adec-chN.nut
    //        (one expression per channel)
    std::string expressions = "0.1";
    for (int i = 1; i < channels; ++i) {
        expressions += "|0.1";
    }
    return Support::MakeMedia(
        "adec-ch" + std::to_string(channels) + ".nut",
        "-f lavfi -i aevalsrc='" + expressions + "':d=0.5:s=8000 -c:a pcm_s16le");
}

// The codec context of the stream, changed as a damaged or unusual input would leave it.
void SetLayout(AVCodecContext* codec, AVChannelOrder order, uint64_t mask, int channels) {
    av_channel_layout_uninit(&codec->ch_layout);
    if (order == AV_CHANNEL_ORDER_NATIVE) {
        ASSERT_EQ(av_channel_layout_from_mask(&codec->ch_layout, mask), 0);
    } else {
        codec->ch_layout.order = order;
    }
    codec->ch_layout.nb_channels = channels;
}

AVCodecContext* CodecOf(const Support::OpenedAudio& audio) {
    return StreamCodecContext(audio.demuxer->GetFormatContext(), 0);
}

TEST(AudioDecoderOpen, NamesALayoutForCodecsWithoutOne) {
    struct Case {
        int channels;
        uint64_t mask;
    };
    // Not libavutil's defaults for 3 and 4 channels (3.0, quad). Each names as many speakers as
    // there are channels (seven: 6.1).
    const Case cases[] = {{1, 0x4},   {2, 0x3},   {3, 0x103}, {4, 0xF},
                          {5, 0x607}, {6, 0x60F}, {7, 0x70F}, {8, 0x63F}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        Support::OpenedAudio audio = Support::LoadAudio(PcmInput(c.channels));
        ASSERT_EQ(CodecOf(audio)->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
        ASSERT_TRUE(audio.Open());
        EXPECT_EQ(audio.decoder->m_channelLayout, c.mask);
        EXPECT_EQ(audio.Codec()->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
        EXPECT_EQ(audio.Codec()->ch_layout.u.mask, c.mask);
        EXPECT_EQ(audio.Codec()->ch_layout.nb_channels, c.channels);
    }
}

TEST(AudioDecoderOpen, RefusesStreamsItCannotDescribe) {
    struct Case {
        const char* name;
        AVChannelOrder order;
        uint64_t mask;
        int channels;
        int rate;
        bool opens;
    };
    const Case cases[] = {
        {"NineChannelsWithoutLayout", AV_CHANNEL_ORDER_UNSPEC, 0, 9, 8000, false},
        {"NineChannelsWithLayout", AV_CHANNEL_ORDER_NATIVE, 0x1FF, 9, 8000, true},
        {"RateZero", AV_CHANNEL_ORDER_NATIVE, 0x3, 2, 0, false},
        // A block holds up to 10 s: the rates of real files open, one of gigabytes per block not.
        {"Rate8k", AV_CHANNEL_ORDER_NATIVE, 0x3, 2, 8000, true},
        {"Rate768kEightChannels", AV_CHANNEL_ORDER_NATIVE, 0x63F, 8, 768000, true},
        {"Rate2822400Stereo", AV_CHANNEL_ORDER_NATIVE, 0x3, 2, 2822400, true},
        {"Rate2To31Minus1Mono", AV_CHANNEL_ORDER_NATIVE, 0x4, 1, INT_MAX, false},
        {"Rate48MHzStereo", AV_CHANNEL_ORDER_NATIVE, 0x3, 2, 48000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Support::OpenedAudio audio = Support::LoadAudio(PcmInput(c.channels));
        SetLayout(CodecOf(audio), c.order, c.mask, c.channels);
        CodecOf(audio)->sample_rate = c.rate;
        EXPECT_EQ(audio.Open(), c.opens);
    }
}

// Blocks leave the resampler at the description's rate: a damaged description's rate refuses the
// stream as the codec's would.
TEST(AudioDecoderOpen, RefusesADescribedRateWhoseBlocksWouldNotFit) {
    struct Case {
        int describedRate;
        bool opens;
    };
    const Case cases[] = {{0, true}, {2822400, true}, {805354112, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.describedRate);
        Support::OpenedAudio audio = Support::LoadAudio(PcmInput(2));
        const intrusive_ptr<Conf::IFormatCodecAudio> described = audio.format->Clone();
        Conf::SampleInfo info = described->GetSampleInfo();
        info.m_sampleRate = c.describedRate;
        described->SetSampleInfo(info);
        audio.format = described;
        EXPECT_EQ(audio.Open(), c.opens);
    }
}

TEST(AudioDecoderOpen, FifoSampleSizeFollowsTheFormat) {
    struct Case {
        const char* file;
        const char* ffmpegArgs;
        AVSampleFormat format;
        int bytes;
    };
    const Case cases[] = {
        {"adec-s16.wav", "-f lavfi -i sine=duration=0.2 -ac 2 -c:a pcm_s16le", AV_SAMPLE_FMT_S16,
         4},
        {"adec-fltp.m4a", "-f lavfi -i sine=duration=0.2 -ac 2 -c:a aac", AV_SAMPLE_FMT_FLTP, 4},
        {"adec-s16p.nut", "-f lavfi -i sine=duration=0.2 -ac 3 -c:a pcm_s16le_planar",
         AV_SAMPLE_FMT_S16P, 2},
        {"adec-f64.wav", "-f lavfi -i sine=duration=0.2 -ac 6 -c:a pcm_f64le", AV_SAMPLE_FMT_DBL,
         48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Support::OpenedAudio audio = Support::LoadAudio(Support::MakeMedia(c.file, c.ffmpegArgs));
        ASSERT_TRUE(audio.Open());
        EXPECT_EQ(audio.decoder->m_sampleFormat, c.format);
        EXPECT_EQ(audio.decoder->m_bytesPerSample, c.bytes);
    }
}

// Decodes every packet into blocks; after `releaseAfter` packets the codec is released.
std::string DecodeWithRelease(Support::OpenedAudio& audio, int releaseAfter,
                              std::vector<avTime>* times) {
    std::string samples;
    int packets = 0;
    for (intrusive_ptr<IDataPacket> packet; (packet = audio.stream->Read());) {
        if (++packets == releaseAfter) {
            audio.decoder->ReleaseInternalData();
            EXPECT_TRUE(audio.decoder->m_released);
            EXPECT_TRUE(audio.decoder->m_fifo.empty());
        }
        const intrusive_ptr<IDataAudio> block = audio.decoder->Decode(packet);
        if (block) {
            times->push_back(block->GetTime());
            samples += Support::Interleaved(*block);
        }
    }
    return samples;
}

TEST(AudioDecoderOpen, ReleasedCodecReopensAtTheNextPacket) {
    // ffmpeg -f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=1:s=44100
    //        -c:a flac adec-release.flac
    const std::string path = Support::MakeMedia(
        "adec-release.flac",
        "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=1:s=44100 -c:a flac");
    std::vector<avTime> plainTimes;
    Support::OpenedAudio plain = Support::LoadAudio(path);
    ASSERT_TRUE(plain.Open());
    const std::string expected = DecodeWithRelease(plain, -1, &plainTimes);

    std::vector<avTime> times;
    Support::OpenedAudio released = Support::LoadAudio(path);
    ASSERT_TRUE(released.Open());
    const std::string samples = DecodeWithRelease(released, 5, &times);
    EXPECT_FALSE(released.decoder->m_released);
    // Lossless, and each packet stands alone: the reopened codec goes on sample for sample.
    EXPECT_EQ(samples, expected);
    // The first packet after the release anchors the timeline again, at its own time.
    ASSERT_EQ(times.size(), plainTimes.size());
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_NEAR(times[i], plainTimes[i], 1);
    }
    EXPECT_EQ(av_dict_get(released.decoder->m_options.get(), "threads", nullptr, 0), nullptr);
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
