// The audio decoder over a scripted codec: the send/receive cases that real codecs rarely show
// (several frames per packet, an error in mid-packet, frames without times, refused sends, frames
// of another format, the codec's rest at the end of the stream), and the open, construction and
// failure rules. The decoder is opened on a real PCM stream (8 kHz mono, 16 bits); a resampler
// that passes blocks through keeps them as the decoder made them.
#include <cstring>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Host/CoreInt/RefCount.h"
#include "Host/CoreInt/Statistics.h"
#include "Host/MediaTypes/DataFF.h"
#include "Host/ProcInt/Effect.h"
#include "Host/Settings/ImplNames.h"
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

const avTime kNone = AV_NOPTS_VALUE;

struct FrameSpec {
    int samples;
    int64_t pts;  // in 1/8000 unless the rate differs
    int64_t bestEffort = AV_NOPTS_VALUE;
    AVSampleFormat format = AV_SAMPLE_FMT_S16;
    int rate = 8000;
    int channels = 1;
    int claimed = 0;  // a sample count beyond what the planes hold, 0 for none
};

// What the scripted codec does with one packet (or the end of the stream): the result of the
// send, the frames it then gives, and an error after them.
struct Reply {
    std::vector<FrameSpec> frames;
    int sendResult = 0;
    int errorAfter = 0;  // returned by the receive after the frames, 0 for none
    // Frames from before that the codec still holds: the first send is refused with EAGAIN
    // until they are taken.
    std::vector<FrameSpec> waiting = {};
};

class ScriptedAdapter : public DecodeAdapter {
  public:
    std::deque<Reply> m_script;
    int m_sends = 0;

  protected:
    bool IsOpen(AVCodecContext*) const override { return true; }

    int SendPacket(AVCodecContext*, const AVPacket*) override {
        ++m_sends;
        if (m_script.empty()) {
            return AVERROR_EOF;
        }
        Reply& reply = m_script.front();
        if (!reply.waiting.empty()) {
            m_ready.assign(reply.waiting.begin(), reply.waiting.end());
            reply.waiting.clear();
            return AVERROR(EAGAIN);
        }
        const int result = reply.sendResult;
        if (result >= 0) {
            m_ready.assign(reply.frames.begin(), reply.frames.end());
            m_error = reply.errorAfter;
        }
        m_script.pop_front();
        return result;
    }

    int ReceiveFrame(AVCodecContext*, AVFrame* frame) override {
        if (m_ready.empty()) {
            const int error = m_error;
            m_error = 0;
            return error != 0 ? error : AVERROR(EAGAIN);
        }
        const FrameSpec spec = m_ready.front();
        m_ready.pop_front();
        frame->format = spec.format;
        frame->sample_rate = spec.rate;
        frame->nb_samples = std::max(spec.samples, 1);
        if (spec.channels > 0) {
            av_channel_layout_default(&frame->ch_layout, spec.channels);
            EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        }
        frame->nb_samples = spec.claimed != 0 ? spec.claimed : spec.samples;
        for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
            if (frame->extended_data[c] != nullptr) {
                std::memset(frame->extended_data[c], 0x11, frame->linesize[0]);
            }
        }
        frame->pts = spec.pts;
        frame->best_effort_timestamp = spec.bestEffort;
        return 0;
    }

    void FlushCodec(AVCodecContext*) override { m_ready.clear(); }

  private:
    std::deque<FrameSpec> m_ready;
    int m_error = 0;
};

// Hands blocks on unchanged.
class PassResample : public Core::RefCounted<IResample> {
  public:
    void SetOutputFormat(const intrusive_ptr<const Conf::IFormatCodecAudio>&) override {}
    void Reset() override { ++resets; }
    void Process(intrusive_ptr<IDataAudio>&) override {}
    int resets = 0;
};

class OtherEffect : public Core::RefCounted<IOneInputEffectAudio> {
  public:
    void Reset() override {}
    void Process(intrusive_ptr<IDataAudio>&) override {}
};

class FakeFactory : public Core::RefCounted<IEffectFactory> {
  public:
    explicit FakeFactory(intrusive_ptr<IOneInputEffectAudio> effect) : m_effect(effect) {}
    intrusive_ptr<IOneInputEffectAudio> CreateEffectAudio(const std::string& classId,
                                                          const std::string& implName) override {
        EXPECT_EQ(classId, IResample::CLASS_ID);
        EXPECT_EQ(implName, ImplNames::DEFAULT);
        return m_effect;
    }

  private:
    intrusive_ptr<IOneInputEffectAudio> m_effect;
};

intrusive_ptr<IDataPacket> MakePacket(avTime time) {
    SafeAVPacket packet(av_packet_alloc());
    EXPECT_EQ(av_new_packet(packet.get(), 16), 0);
    return DataPacketFF::Create(packet.get(), time, time, 0, true);
}

// A decoder on the PCM stream whose codec is scripted and whose resampler passes blocks on.
struct ScriptedAudio {
    Support::OpenedAudio audio = Support::LoadAudio(Support::Pcm8kInput());
    intrusive_ptr<PassResample> resample{new PassResample()};
    ScriptedAdapter adapter;

    explicit ScriptedAudio(avTime duration = kNone) {
        audio.decoder = std::make_unique<Support::TestAudioDecoder>(
            intrusive_ptr<IEffectFactory>(new FakeFactory(resample)));
        EXPECT_TRUE(audio.Open(duration));
        audio.decoder->m_adapter = &adapter;
    }
    Support::TestAudioDecoder& decoder() { return *audio.decoder; }
};

struct Step {
    avTime packet;  // the packet's time; kEnd for a null packet
    Reply reply;
};
const avTime kEnd = INT64_MIN + 3;

struct Expected {
    avTime time;  // kNone: null
    int samples = 0;
    AVSampleFormat format = AV_SAMPLE_FMT_S16;
    int rate = 8000;
    int channels = 1;
};

struct ScriptCase {
    const char* name;
    avTime duration;
    std::vector<Step> steps;
    std::vector<Expected> outs;
    int sends;  // packets (and ends) handed to the codec
};

std::ostream& operator<<(std::ostream& out, const ScriptCase& c) {
    return out << c.name;
}

const ScriptCase kScripts[] = {
    {"SeveralFramesPerPacket", kNone, {{0, {{{400, 0}, {400, 400}}}}}, {{0, 800}}, 1},
    {"ErrorInMidPacketKeepsTheFramesBefore",
     kNone,
     {{0, {{{400, 0}, {400, 400}}, 0, AVERROR_INVALIDDATA}}, {50000, {{{400, 400}}}}},
     {{0, 800}, {100000, 400}},
     2},
    {"FrameWithoutTimeKeepsThePacketAnchor", kNone, {{0, {{{400, kNone}}}}}, {{0, 400}}, 1},
    {"BestEffortTimeStandsInForPts", kNone, {{0, {{{400, kNone, 160}}}}}, {{20000, 400}}, 1},
    // The first packet's samples were all skipped; the frame's time moved by them.
    {"PrimingMovesTheAnchorToTheFirstFrame",
     kNone,
     {{0, {}}, {21000, {{{800, 168}}}}, {121000, {{{800, 968}}}}},
     {{kNone}, {21000, 800}, {121000, 800}},
     3},
    {"FarFirstFrameTimeKeepsThePacketAnchor", kNone, {{0, {{{800, 40000}}}}}, {{0, 800}}, 1},
    {"RefusedSendDecodesNothing",
     kNone,
     {{0, {{{800, 0}}, AVERROR_INVALIDDATA}}, {0, {{{800, 0}}}}},
     {{kNone}, {0, 800}},
     2},
    {"WaitingFramesAreTakenBeforeTheResend",
     kNone,
     {{0, {{{400, 0}}}}, {50000, {{{400, 400}}, 0, 0, {{400, 200}}}}},
     {{0, 400}, {50000, 800}},
     3},
    {"FormatChangeCarriesThePositionOn",
     kNone,
     {{0, {{{800, 0}}}}, {100000, {{{1600, 1600, kNone, AV_SAMPLE_FMT_FLTP, 16000, 2}}}}},
     {{0, 800}, {100000, 1600, AV_SAMPLE_FMT_FLTP, 16000, 2}},
     2},
    {"FormatChangeDropsTheCallsEarlierAudio",
     kNone,
     {{0, {{{800, 0}}}},
      {100000, {{{400, 800}, {1600, 1600, kNone, AV_SAMPLE_FMT_FLT, 16000, 6}}}}},
     {{0, 800}, {100000, 1600, AV_SAMPLE_FMT_FLT, 16000, 6}},
     2},
    {"DrainHandsOutTheCodecsRestBeforeSilence",
     200000,
     {{0, {{{800, 0}}}}, {kEnd, {{{400, 800}}}}, {kEnd, {}}, {kEnd, {}}},
     {{0, 800}, {100000, 400}, {150000, 400}, {kNone}},
     2},
};

class ScriptedCodecTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptedCodecTest, HandsOutWhatTheCodecGives) {
    const ScriptCase& c = GetParam();
    ScriptedAudio scripted(c.duration);
    for (const Step& step : c.steps) {
        scripted.adapter.m_script.push_back(step.reply);
    }
    ASSERT_EQ(c.steps.size(), c.outs.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const intrusive_ptr<IDataAudio> block = scripted.decoder().Decode(
            c.steps[i].packet == kEnd ? nullptr : MakePacket(c.steps[i].packet));
        const Expected& want = c.outs[i];
        if (want.time == kNone) {
            EXPECT_FALSE(block);
            continue;
        }
        ASSERT_TRUE(block);
        EXPECT_EQ(block->GetTime(), want.time);
        EXPECT_EQ(block->GetSampleCount(), want.samples);
        const AVFrame* frame = block->GetAVFrame();
        EXPECT_EQ(frame->format, want.format);
        EXPECT_EQ(frame->sample_rate, want.rate);
        EXPECT_EQ(frame->ch_layout.nb_channels, want.channels);
    }
    EXPECT_EQ(scripted.adapter.m_sends, c.sends);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptedCodecTest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                             return std::string(info.param.name);
                         });

std::string DescriptionOf(const boost::exception& e) {
    const std::string* text = boost::get_error_info<TagDescription>(e);
    return text != nullptr ? *text : std::string();
}

TEST(ScriptedCodecFailures, FramesTheDecoderCannotTakeThrow) {
    struct Failure {
        const char* name;
        FrameSpec frame;
        const char* text;
    };
    const Failure failures[] = {
        {"PlanarOverEightChannels",
         {100, 0, kNone, AV_SAMPLE_FMT_S16P, 8000, 9},
         "Unsupported number of channels."},
        {"MoreSamplesThanThePlaneHolds",
         {100, 0, kNone, AV_SAMPLE_FMT_S16, 8000, 1, 100000},
         "Memory buffer of decoded audio is too small."},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        ScriptedAudio scripted;
        Reply reply;
        reply.frames.push_back(f.frame);
        scripted.adapter.m_script.push_back(reply);
        try {
            scripted.decoder().Decode(MakePacket(0));
            ADD_FAILURE() << "no exception";
        } catch (const DecoderException& e) {
            EXPECT_EQ(DescriptionOf(e), f.text);
            const char* const* file = boost::get_error_info<boost::throw_file>(e);
            ASSERT_NE(file, nullptr);
            EXPECT_STREQ(*file, "Proc/Codecs/Decoders.ff/decoder_ff_audio.cpp");
        }
        // The decoder stays usable for the next packet.
        Reply next;
        next.frames.push_back({800, 0});
        scripted.adapter.m_script.push_back(next);
        EXPECT_NO_THROW(scripted.decoder().Decode(MakePacket(0)));
    }
}

TEST(ScriptedCodecFailures, FrameWithoutChannelsIsALogicError) {
    ScriptedAudio scripted;
    Reply reply;
    reply.frames.push_back({100, 0, kNone, AV_SAMPLE_FMT_S16, 8000, 0});
    scripted.adapter.m_script.push_back(reply);
    try {
        scripted.decoder().Decode(MakePacket(0));
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.substr(0, 22), "m_codec->channels = 0\n");
    }
}

TEST(AudioDecoderConstruction, RefusesAFactoryWithoutResampler) {
    const intrusive_ptr<IEffectFactory> factories[] = {new FakeFactory(nullptr),
                                                       new FakeFactory(new OtherEffect()), nullptr};
    for (const intrusive_ptr<IEffectFactory>& factory : factories) {
        try {
            DecoderFFMPEGAudio decoder(factory);
            ADD_FAILURE() << "no exception";
        } catch (const DecoderException& e) {
            EXPECT_EQ(DescriptionOf(e), "Can't create resample object.");
            EXPECT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
        }
    }
}

TEST(AudioDecoderConstruction, IdentityEndsWithTheCodecEvenAfterAFailedOpen) {
    intrusive_ptr<PassResample> resample(new PassResample());
    Support::TestAudioDecoder decoder(new FakeFactory(resample));
    EXPECT_EQ(decoder.GetImplId(), Core::ExtractClassName("GetImplId") + " ");

    // A description whose run-time tree names no input: the base open throws after the codec
    // identifier was read.
    intrusive_ptr<Conf::IFormatCodecAudio> format = Conf::IFormatCodecAudio::Create();
    format->m_properties.SetChildT<std::string>(Conf::IFormatCodec::TAG_CODEC_ID, "mp3");
    format->GetInternalProperties().put(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT,
                                        static_cast<void*>(nullptr));
    format->GetInternalProperties().put(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, 0u);
    EXPECT_THROW(decoder.Open(format), DecoderException);
    EXPECT_EQ(decoder.GetImplId(), Core::ExtractClassName("GetImplId") + " mp3");

    // Flush and release before any decode touch only the resampler and the FFmpeg state.
    decoder.Flush(5);
    decoder.ReleaseInternalData();
    EXPECT_EQ(resample->resets, 2);
    EXPECT_TRUE(decoder.m_fifo.empty());
    EXPECT_EQ(decoder.m_startPosition, 5);
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
