// The host's resampler on real libswresample conversions, and the effect factory.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "Host/ConfInt/FormatCodec.h"
#include "Host/MediaTypes/DataFF.h"
#include "Host/ProcInt/Effect.h"
#include "Host/Settings/ImplNames.h"

namespace Yoruna {
namespace Proc {
namespace {

constexpr double kPi = 3.14159265358979323846;

Conf::SampleInfo Info(Conf::SampleFormats format, int rate, Conf::ChannelLayout layout) {
    Conf::SampleInfo info;
    info.Init(format, rate, layout);
    return info;
}

// A tone per channel: channel c has frequency kFrequencies[c] and amplitude kAmplitudes[c].
const double kFrequencies[] = {440.0, 1000.0};
const double kAmplitudes[] = {0.5, 0.25};

double Tone(int channel, double seconds) {
    return kAmplitudes[channel] * std::sin(2 * kPi * kFrequencies[channel] * seconds);
}

// Packed 16-bit blocks of the tones (a mono block carries channel 0's tone), continuing from
// sample `first` of a stream at `info`'s rate that started at `origin` (µs).
intrusive_ptr<IDataAudio> ToneBlockS16(const Conf::SampleInfo& info, int64_t first, int count,
                                       avTime origin) {
    intrusive_ptr<IDataAudio> block = DataAudioFF::CreateBySampleCount(info, count);
    int16_t* samples = reinterpret_cast<int16_t*>(block->GetAVFrame()->data[0]);
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(first + i) / info.m_sampleRate;
        for (int c = 0; c < info.m_channels; ++c) {
            samples[i * info.m_channels + c] =
                static_cast<int16_t>(std::lround(Tone(c, t) * 32767));
        }
    }
    block->SetTime(origin + first * 1000000 / info.m_sampleRate);
    return block;
}

// Planar float output gathered block after block.
struct Collected {
    std::vector<float> channels[2];
    std::vector<avTime> blockTimes;
    std::vector<int64_t> blockStarts;  // index of each block's first sample
};

void Collect(const intrusive_ptr<IDataAudio>& block, Collected& out) {
    ASSERT_TRUE(block);
    const Conf::SampleInfo& info = block->GetSampleInfo();
    ASSERT_EQ(info.m_sampleFormat, Conf::SAMPLE_FMT_FLTP);
    ASSERT_EQ(info.m_sampleRate, 48000);
    ASSERT_EQ(info.m_channelLayout, AV_CH_LAYOUT_STEREO);
    out.blockTimes.push_back(block->GetTime());
    out.blockStarts.push_back(static_cast<int64_t>(out.channels[0].size()));
    const AVFrame* frame = block->GetAVFrame();
    ASSERT_EQ(frame->nb_samples, block->GetSampleCount());
    for (int c = 0; c < 2; ++c) {
        const float* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
        out.channels[c].insert(out.channels[c].end(), plane, plane + block->GetSampleCount());
    }
}

class ResampleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        intrusive_ptr<IOneInputEffectAudio> effect =
            CreateEffectFactory()->CreateEffectAudio(IResample::CLASS_ID, ImplNames::DEFAULT);
        m_resample = dynamic_cast<IResample*>(effect.get());
        ASSERT_TRUE(m_resample);
    }

    void SetOutput(const Conf::SampleInfo& info) {
        intrusive_ptr<Conf::IFormatCodecAudio> format = Conf::IFormatCodecAudio::Create();
        format->SetSampleInfo(info);
        m_resample->SetOutputFormat(format);
    }

    intrusive_ptr<IResample> m_resample;
    const Conf::SampleInfo m_s16Stereo44 = Info(Conf::SAMPLE_FMT_S16, 44100, AV_CH_LAYOUT_STEREO);
    const Conf::SampleInfo m_fltpStereo48 = Info(Conf::SAMPLE_FMT_FLTP, 48000, AV_CH_LAYOUT_STEREO);
};

// The largest deviation of channel c from its tone over output samples [from, to), output
// sample k lying at k / 48000 s after `originSeconds`.
double MaxToneError(const Collected& out, int c, int tone, int64_t from, int64_t to,
                    double originSeconds) {
    double worst = 0;
    for (int64_t k = from; k < to; ++k) {
        const double expected = Tone(tone, originSeconds + static_cast<double>(k) / 48000);
        worst = std::max(worst, std::fabs(out.channels[c][k] - expected));
    }
    return worst;
}

TEST_F(ResampleTest, ConvertsRateFormatAndLayoutKeepingSamplesSignalAndTimeline) {
    SetOutput(m_fltpStereo48);
    const int blocks = 40;
    const int perBlock = 1024;
    const avTime origin = 2000000;
    Collected out;
    for (int b = 0; b < blocks; ++b) {
        intrusive_ptr<IDataAudio> block =
            ToneBlockS16(m_s16Stereo44, int64_t(b) * perBlock, perBlock, origin);
        const intrusive_ptr<IDataAudio> input = block;
        m_resample->Process(block);
        ASSERT_NE(block, input);
        Collect(block, out);
        // The output block lasts as long as its samples.
        EXPECT_EQ(block->GetDuration(), av_rescale(block->GetSampleCount(), 1000000, 48000));
    }
    // Every input sample comes out except what the resampler still holds back.
    const double exact = double(blocks) * perBlock * 48000 / 44100;
    const int64_t total = static_cast<int64_t>(out.channels[0].size());
    EXPECT_LE(total, std::ceil(exact));
    EXPECT_GE(total, exact - 64);

    // The first block starts with the stream; each block starts where its first sample lies.
    EXPECT_EQ(out.blockTimes.front(), origin);
    for (size_t i = 0; i < out.blockTimes.size(); ++i) {
        const double at = origin + out.blockStarts[i] * 1e6 / 48000;
        EXPECT_NEAR(out.blockTimes[i], at, 25) << "block " << i;
    }

    // The tones survive, each on its own channel; 16-bit quantisation and the filter's ripple
    // stay far below the smallest amplitude.
    EXPECT_LT(MaxToneError(out, 0, 0, 64, total, 0), 0.01);
    EXPECT_LT(MaxToneError(out, 1, 1, 64, total, 0), 0.01);
}

// The end of the stream (no block) hands out the samples held back, right after the last block
// and with the tone going on, once: every input sample has then come out.
TEST_F(ResampleTest, TheEndHandsOutWhatItHeldBack) {
    SetOutput(m_fltpStereo48);
    const int blocks = 10;
    const int perBlock = 1024;
    Collected out;
    for (int b = 0; b < blocks; ++b) {
        intrusive_ptr<IDataAudio> block =
            ToneBlockS16(m_s16Stereo44, int64_t(b) * perBlock, perBlock, 0);
        m_resample->Process(block);
        Collect(block, out);
    }
    const int64_t before = static_cast<int64_t>(out.channels[0].size());
    const avTime lastEnd =
        out.blockTimes.back() + av_rescale(before - out.blockStarts.back(), 1000000, 48000);
    intrusive_ptr<IDataAudio> held;
    m_resample->Process(held);
    ASSERT_TRUE(held);
    Collect(held, out);
    EXPECT_NEAR(held->GetTime(), lastEnd, 25);
    const int64_t total = static_cast<int64_t>(out.channels[0].size());
    EXPECT_NEAR(total, double(blocks) * perBlock * 48000 / 44100, 2);
    EXPECT_LT(MaxToneError(out, 0, 0, 64, total - 64, 0), 0.01);
    intrusive_ptr<IDataAudio> none;
    m_resample->Process(none);
    EXPECT_FALSE(none);
}

TEST_F(ResampleTest, PassesMatchingBlocksThroughUntouched) {
    SetOutput(m_s16Stereo44);
    for (int b = 0; b < 3; ++b) {
        intrusive_ptr<IDataAudio> block = ToneBlockS16(m_s16Stereo44, b * 512, 512, 0);
        const intrusive_ptr<IDataAudio> input = block;
        m_resample->Process(block);
        EXPECT_EQ(block, input);
        EXPECT_EQ(block->GetTime(), input->GetTime());
    }
    // No block: nothing comes out.
    intrusive_ptr<IDataAudio> none;
    m_resample->Process(none);
    EXPECT_FALSE(none);
}

TEST_F(ResampleTest, FollowsAChangeOfTheInputFormat) {
    SetOutput(m_fltpStereo48);
    const Conf::SampleInfo s16Mono32 = Info(Conf::SAMPLE_FMT_S16, 32000, AV_CH_LAYOUT_MONO);
    const int perBlock = 1000;
    Collected out;
    auto run = [&](const Conf::SampleInfo& info, int blocks, avTime origin) {
        for (int b = 0; b < blocks; ++b) {
            intrusive_ptr<IDataAudio> block =
                ToneBlockS16(info, int64_t(b) * perBlock, perBlock, origin);
            m_resample->Process(block);
            Collect(block, out);
        }
    };
    // 44.1 kHz stereo for 20 blocks, then 32 kHz mono from the end of the first part on.
    run(m_s16Stereo44, 20, 0);
    const int64_t firstPart = 20 * perBlock;
    const avTime change = av_rescale(firstPart, 1000000, 44100);
    const size_t changeBlock = out.blockTimes.size();
    run(s16Mono32, 20, change);

    const double exact = 20.0 * perBlock * 48000 / 44100 + 20.0 * perBlock * 48000 / 32000;
    const int64_t total = static_cast<int64_t>(out.channels[0].size());
    EXPECT_LE(total, std::ceil(exact));
    EXPECT_GE(total, exact - 64);

    // What the old conversion held back leads the first block of the new one, so the timeline
    // stays without gaps across the change.
    for (size_t i = 0; i < out.blockTimes.size(); ++i) {
        const double at = out.blockStarts[i] * 1e6 / 48000;
        EXPECT_NEAR(out.blockTimes[i], at, 25) << "block " << i;
    }
    // After the change the mono tone fills both output channels at -3 dB (libswresample's
    // centre mix); its phase follows from the block times, which can be off by the fraction of
    // an output sample at which the old conversion ended (at most ~0.02 for this tone).
    const double kUpmix = std::sqrt(0.5);
    double worst = 0;
    for (size_t i = changeBlock; i < out.blockTimes.size(); ++i) {
        const int64_t begin = out.blockStarts[i] + (i == changeBlock ? 64 : 0);
        const int64_t end = i + 1 < out.blockStarts.size() ? out.blockStarts[i + 1] : total;
        for (int64_t k = begin; k < end; ++k) {
            const double t =
                (out.blockTimes[i] - change) / 1e6 + double(k - out.blockStarts[i]) / 48000;
            for (int c = 0; c < 2; ++c) {
                worst = std::max(worst, std::fabs(out.channels[c][k] - kUpmix * Tone(0, t)));
            }
        }
    }
    EXPECT_LT(worst, 0.03);

    // Blocks that already have the output format pass through once the delay is handed out.
    intrusive_ptr<IDataAudio> first = DataAudioFF::CreateBySampleCount(m_fltpStereo48, 480);
    first->FillSilence();
    const intrusive_ptr<IDataAudio> firstInput = first;
    m_resample->Process(first);
    EXPECT_NE(first, firstInput);
    EXPECT_GT(first->GetSampleCount(), 480);
    intrusive_ptr<IDataAudio> second = DataAudioFF::CreateBySampleCount(m_fltpStereo48, 480);
    const intrusive_ptr<IDataAudio> secondInput = second;
    m_resample->Process(second);
    EXPECT_EQ(second, secondInput);
}

TEST_F(ResampleTest, ResetForgetsTheDelay) {
    SetOutput(m_fltpStereo48);
    for (int b = 0; b < 5; ++b) {
        intrusive_ptr<IDataAudio> block = ToneBlockS16(m_s16Stereo44, b * 1024, 1024, 0);
        m_resample->Process(block);
    }
    m_resample->Reset();

    // After Reset the resampler behaves like a new one: same samples, same time.
    intrusive_ptr<IOneInputEffectAudio> fresh =
        CreateEffectFactory()->CreateEffectAudio(IResample::CLASS_ID, ImplNames::DEFAULT);
    intrusive_ptr<Conf::IFormatCodecAudio> format = Conf::IFormatCodecAudio::Create();
    format->SetSampleInfo(m_fltpStereo48);
    dynamic_cast<IResample&>(*fresh).SetOutputFormat(format);

    const avTime seekTime = 7000000;
    intrusive_ptr<IDataAudio> afterReset = ToneBlockS16(m_s16Stereo44, 300000, 1024, 0);
    intrusive_ptr<IDataAudio> reference = ToneBlockS16(m_s16Stereo44, 300000, 1024, 0);
    afterReset->SetTime(seekTime);
    reference->SetTime(seekTime);
    m_resample->Process(afterReset);
    fresh->Process(reference);
    EXPECT_EQ(afterReset->GetTime(), seekTime);
    ASSERT_EQ(afterReset->GetSampleCount(), reference->GetSampleCount());
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(0, std::memcmp(afterReset->GetAVFrame()->extended_data[c],
                                 reference->GetAVFrame()->extended_data[c],
                                 sizeof(float) * reference->GetSampleCount()))
            << "channel " << c;
    }
}

// An empty block (a cut at the seek position can leave one) is a block like any other, also as
// the very first one: out comes an empty block of the output format, and the blocks after it
// convert as usual.
struct EmptyBlockCase {
    const char* label;
    Conf::SampleInfo output;
};

class ResampleEmptyBlock : public ::testing::TestWithParam<EmptyBlockCase> {};

TEST_P(ResampleEmptyBlock, FirstEmptyBlockGivesAnEmptyBlockOfTheOutputFormat) {
    intrusive_ptr<IOneInputEffectAudio> effect =
        CreateEffectFactory()->CreateEffectAudio(IResample::CLASS_ID, ImplNames::DEFAULT);
    IResample& resample = dynamic_cast<IResample&>(*effect);
    intrusive_ptr<Conf::IFormatCodecAudio> format = Conf::IFormatCodecAudio::Create();
    format->SetSampleInfo(GetParam().output);
    resample.SetOutputFormat(format);

    const Conf::SampleInfo input = Info(Conf::SAMPLE_FMT_S16, 44100, AV_CH_LAYOUT_STEREO);
    intrusive_ptr<IDataAudio> empty = DataAudioFF::CreateBySampleCount(input, 0);
    empty->SetTime(1000000);
    resample.Process(empty);
    ASSERT_TRUE(empty);
    EXPECT_EQ(0, empty->GetSampleCount());
    EXPECT_EQ(GetParam().output, empty->GetSampleInfo());
    EXPECT_EQ(1000000, empty->GetTime());

    intrusive_ptr<IDataAudio> block = ToneBlockS16(input, 0, 4410, 1000000);
    resample.Process(block);
    ASSERT_TRUE(block);
    EXPECT_EQ(GetParam().output, block->GetSampleInfo());
    EXPECT_GT(block->GetSampleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ResampleEmptyBlock,
    ::testing::Values(
        EmptyBlockCase{"PassThrough", Info(Conf::SAMPLE_FMT_S16, 44100, AV_CH_LAYOUT_STEREO)},
        EmptyBlockCase{"FormatOnly", Info(Conf::SAMPLE_FMT_FLTP, 44100, AV_CH_LAYOUT_STEREO)},
        EmptyBlockCase{"LayoutOnly", Info(Conf::SAMPLE_FMT_S16, 44100, AV_CH_LAYOUT_MONO)},
        EmptyBlockCase{"Rate", Info(Conf::SAMPLE_FMT_FLTP, 48000, AV_CH_LAYOUT_STEREO)}),
    [](const ::testing::TestParamInfo<EmptyBlockCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(ResampleTest, RejectsANullOutputFormat) {
    EXPECT_THROW(m_resample->SetOutputFormat(nullptr), std::invalid_argument);
}

TEST(EffectFactoryTest, GivesAResamplerForTheDefaultImplementationOnly) {
    intrusive_ptr<IEffectFactory> factory = CreateEffectFactory();
    ASSERT_TRUE(factory);
    intrusive_ptr<IOneInputEffectAudio> effect =
        factory->CreateEffectAudio(IResample::CLASS_ID, ImplNames::DEFAULT);
    EXPECT_TRUE(dynamic_cast<IResample*>(effect.get()));
    EXPECT_FALSE(factory->CreateEffectAudio(IResample::CLASS_ID, "other"));
    EXPECT_FALSE(factory->CreateEffectAudio("equalizer", ImplNames::DEFAULT));
}

}  // namespace
}  // namespace Proc
}  // namespace Yoruna
