// The host's effect factory and its resampler on libswresample.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/common.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "Core/Interfaces/Exceptions.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Host/MediaTypes/DataFF.h"
#include "Host/ProcInt/Effect.h"
#include "Host/Settings/ImplNames.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Proc {

namespace {

// An AVChannelLayout that is uninitialised on every way out.
class ChannelLayoutHolder {
  public:
    ChannelLayoutHolder() : m_layout() {}
    ~ChannelLayoutHolder() { av_channel_layout_uninit(&m_layout); }
    ChannelLayoutHolder(const ChannelLayoutHolder&) = delete;
    ChannelLayoutHolder& operator=(const ChannelLayoutHolder&) = delete;

    // The layout of `info`: its mask when that names as many channels as it has, else the
    // default order of its channel count.
    bool Set(const Conf::SampleInfo& info) {
        av_channel_layout_uninit(&m_layout);
        if (info.m_channelLayout != 0 &&
            av_channel_layout_from_mask(&m_layout, info.m_channelLayout) == 0 &&
            (info.m_channels <= 0 || m_layout.nb_channels == info.m_channels)) {
            return true;
        }
        av_channel_layout_uninit(&m_layout);
        if (info.m_channels <= 0) {
            return false;
        }
        av_channel_layout_default(&m_layout, info.m_channels);
        return true;
    }
    // Not const: libswresample of this generation takes the layouts by plain pointer.
    AVChannelLayout* Get() { return &m_layout; }

  private:
    AVChannelLayout m_layout;
};

int ChannelCount(const Conf::SampleInfo& info) {
    if (info.m_channels > 0) {
        return info.m_channels;
    }
    return av_popcount64(info.m_channelLayout);
}

bool IsUsable(const Conf::SampleInfo& info) {
    return SampleFormatFFMPEGFromYoruna(info.m_sampleFormat) != AV_SAMPLE_FMT_NONE &&
           info.m_sampleRate > 0 && ChannelCount(info) > 0;
}

// An unknown layout agrees with any layout of the same channel count.
bool SameFormat(const Conf::SampleInfo& a, const Conf::SampleInfo& b) {
    return a.m_sampleFormat == b.m_sampleFormat && a.m_sampleRate == b.m_sampleRate &&
           ChannelCount(a) == ChannelCount(b) &&
           (a.m_channelLayout == b.m_channelLayout || a.m_channelLayout == 0 ||
            b.m_channelLayout == 0);
}

// Whatever the wanted format leaves open is taken from the input.
Conf::SampleInfo CompleteOutput(const Conf::SampleInfo& wanted, const Conf::SampleInfo& input) {
    Conf::SampleInfo out = wanted;
    if (SampleFormatFFMPEGFromYoruna(out.m_sampleFormat) == AV_SAMPLE_FMT_NONE) {
        out.m_sampleFormat = input.m_sampleFormat;
    }
    if (out.m_sampleRate <= 0) {
        out.m_sampleRate = input.m_sampleRate;
    }
    if (ChannelCount(out) <= 0) {
        out.m_channelLayout = input.m_channelLayout;
        out.m_channels = input.m_channels;
    }
    out.m_channels = ChannelCount(out);
    return out;
}

[[noreturn]] void ThrowFilterError(const char* description) {
    YORUNA_THROW(FilterException() << TagDescription(description));
}

// Converted samples waiting to be copied into a block of exactly their count.
class SampleBuffer {
  public:
    // Room for `samples` samples of `info`; the first `keep` samples survive a reallocation.
    void Reserve(const Conf::SampleInfo& info, int samples, int keep) {
        const AVSampleFormat format = SampleFormatFFMPEGFromYoruna(info.m_sampleFormat);
        const int channels = ChannelCount(info);
        if (m_buffer && format == m_format && channels == m_channels && samples <= m_capacity) {
            return;
        }
        // Room for one sample at least: a conversion without rate change has nothing to give for
        // an empty block, and libavutil has no layout for zero samples.
        samples = std::max(samples, 1);
        const int size = av_samples_get_buffer_size(nullptr, channels, samples, format, 0);
        if (size < 0) {
            ThrowFilterError("Audio block too large to resample.");
        }
        SafeAVBuffer buffer(av_buffer_alloc(size));
        if (!buffer) {
            YORUNA_THROW(Core::MemoryException("Unable to allocate memory", size));
        }
        std::vector<uint8_t*> planes(av_sample_fmt_is_planar(format) ? channels : 1);
        if (av_samples_fill_arrays(planes.data(), nullptr, buffer->data, channels, samples, format,
                                   0) < 0) {
            ThrowFilterError("Audio block too large to resample.");
        }
        if (keep > 0 && m_buffer && format == m_format && channels == m_channels) {
            av_samples_copy(planes.data(), m_planes.data(), 0, 0, keep, channels, format);
        }
        m_buffer = std::move(buffer);
        m_planes = std::move(planes);
        m_format = format;
        m_channels = channels;
        m_capacity = samples;
    }

    // Plane pointers at sample `offset`.
    std::vector<uint8_t*> PlanesAt(int offset) const {
        std::vector<uint8_t*> planes = m_planes;
        const int step = av_get_bytes_per_sample(m_format) *
                         (av_sample_fmt_is_planar(m_format) ? 1 : m_channels);
        for (uint8_t*& plane : planes) {
            plane += static_cast<size_t>(offset) * step;
        }
        return planes;
    }

    const std::vector<uint8_t*>& Planes() const { return m_planes; }

  private:
    SafeAVBuffer m_buffer;
    std::vector<uint8_t*> m_planes;
    AVSampleFormat m_format = AV_SAMPLE_FMT_NONE;
    int m_channels = 0;
    int m_capacity = 0;
};

uint8_t** PlanesOf(AVFrame* frame) {
    return frame->extended_data ? frame->extended_data : frame->data;
}

// Converts blocks to the output format with libswresample. Blocks already in that format pass
// through untouched while the resampler holds no delayed samples. The output block starts where
// its first sample lies: at the input's time less the delay that came before it, so that
// consecutive blocks stay gapless although the resampler holds samples back. The end of the
// stream (no block) hands out what it still holds, so the last input samples are not lost. One
// thread at a time.
class SwrResample : public Core::RefCounted<IResample> {
  public:
    void SetOutputFormat(const intrusive_ptr<const Conf::IFormatCodecAudio>& format) override {
        if (!format) {
            YORUNA_THROW_STD(std::invalid_argument("The output format of the resampler is null."));
        }
        const Conf::SampleInfo wanted = format->GetSampleInfo();
        if (!m_hasOutput || wanted != m_wanted) {
            // Samples delayed for another output format cannot join the new one.
            m_context.reset();
        }
        m_wanted = wanted;
        m_hasOutput = true;
    }

    void Reset() override { m_context.reset(); }

    void Process(intrusive_ptr<IDataAudio>& data) override {
        if (!m_hasOutput) {
            return;
        }
        if (!data) {
            // The end of the stream: the samples held back, after the last block converted.
            data = Flush();
            return;
        }
        const Conf::SampleInfo input = data->GetSampleInfo();
        AVFrame* frame = data->GetAVFrame();
        const int count = data->GetSampleCount();
        if (!IsUsable(input) || !frame || count < 0 || frame->nb_samples < count ||
            (count > 0 && !PlanesOf(frame)[0])) {
            ThrowFilterError("Unsupported audio block for resampling.");
        }
        const Conf::SampleInfo output = CompleteOutput(m_wanted, input);
        if (!IsUsable(output)) {
            ThrowFilterError("Unsupported output format for resampling.");
        }
        const bool passThrough = SameFormat(input, output);
        if (passThrough && !m_context) {
            return;
        }

        // Input in µs that the resampler holds before this block: the output starts that much
        // earlier than the block.
        int64_t delay = 0;
        int held = 0;
        if (m_context && !SameFormat(m_contextInput, input)) {
            // The input format changed: hand out what the old context still holds, then forget it.
            if (SameFormat(m_contextOutput, output)) {
                delay = swr_get_delay(m_context.get(), 1000000);
                held = Drain(output);
            }
            m_context.reset();
        }
        if (passThrough && held == 0) {
            return;
        }
        int total = held;
        if (passThrough) {
            total = Append(output, held, PlanesOf(frame), count);
        } else {
            if (!m_context) {
                Open(input, output);
            } else {
                delay = swr_get_delay(m_context.get(), 1000000);
            }
            total = Convert(output, held, PlanesOf(frame), count);
        }

        intrusive_ptr<IDataAudio> result = MakeBlock(output, total);
        // A time too close to the end of the range to move by the delay is kept as it is.
        const avTime time = data->GetTime();
        result->SetTime(time == AV_NOPTS_VALUE || time < AV_NOPTS_VALUE + 1 + delay ? time
                                                                                    : time - delay);
        const avTime offset = data->GetStartOffset();
        result->SetStartOffset(offset > 0 && offset <= INT64_MAX - delay ? offset + delay : offset);
        if (m_context) {
            const avTime duration = data->GetDuration();
            m_inputEnd = time != AV_NOPTS_VALUE && duration >= 0 && time <= INT64_MAX - duration
                             ? time + duration
                             : AV_NOPTS_VALUE;
        }
        data = result;
    }

  private:
    // A block of the first `count` converted samples.
    intrusive_ptr<IDataAudio> MakeBlock(const Conf::SampleInfo& output, int count) {
        intrusive_ptr<IDataAudio> result = DataAudioFF::CreateBySampleCount(output, count);
        AVFrame* resultFrame = result ? result->GetAVFrame() : nullptr;
        if (!resultFrame || resultFrame->nb_samples < count) {
            ThrowFilterError("Can't create resampled audio block.");
        }
        if (count > 0) {
            av_samples_copy(PlanesOf(resultFrame), m_samples.Planes().data(), 0, 0, count,
                            output.m_channels, SampleFormatFFMPEGFromYoruna(output.m_sampleFormat));
        }
        return result;
    }

    // What the context still holds, in a block that starts where it lies (the last converted
    // input's end less the delay); null when it holds nothing. The context is forgotten.
    intrusive_ptr<IDataAudio> Flush() {
        if (!m_context) {
            return nullptr;
        }
        const int64_t delay = swr_get_delay(m_context.get(), 1000000);
        const Conf::SampleInfo output = m_contextOutput;
        const int held = Drain(output);
        m_context.reset();
        if (held <= 0) {
            return nullptr;
        }
        intrusive_ptr<IDataAudio> result = MakeBlock(output, held);
        result->SetTime(m_inputEnd == AV_NOPTS_VALUE || m_inputEnd < AV_NOPTS_VALUE + 1 + delay
                            ? m_inputEnd
                            : m_inputEnd - delay);
        return result;
    }

    void Open(const Conf::SampleInfo& input, const Conf::SampleInfo& output) {
        ChannelLayoutHolder inLayout;
        ChannelLayoutHolder outLayout;
        if (!inLayout.Set(input) || !outLayout.Set(output)) {
            ThrowFilterError("Unsupported channel layout for resampling.");
        }
        SwrContext* raw = nullptr;
        const int allocated = swr_alloc_set_opts2(
            &raw, outLayout.Get(), SampleFormatFFMPEGFromYoruna(output.m_sampleFormat),
            output.m_sampleRate, inLayout.Get(), SampleFormatFFMPEGFromYoruna(input.m_sampleFormat),
            input.m_sampleRate, 0, nullptr);
        SafeSwrContext context(raw);
        if (allocated < 0 || !context || swr_init(context.get()) < 0) {
            ThrowFilterError("Can't create resample context.");
        }
        m_context = std::move(context);
        m_contextInput = input;
        m_contextOutput = output;
    }

    // Flushes the context into the sample buffer; returns the samples it gave.
    int Drain(const Conf::SampleInfo& output) {
        int held = 0;
        for (;;) {
            const int room = swr_get_out_samples(m_context.get(), 0);
            if (room <= 0 || room > INT_MAX - held) {
                return held;
            }
            m_samples.Reserve(output, held + room, held);
            std::vector<uint8_t*> planes = m_samples.PlanesAt(held);
            const int got = swr_convert(m_context.get(), planes.data(), room, nullptr, 0);
            if (got <= 0) {
                return held;
            }
            held += got;
        }
    }

    int Convert(const Conf::SampleInfo& output, int held, uint8_t* const* input, int count) {
        const int room = swr_get_out_samples(m_context.get(), count);
        if (room < 0 || room > INT_MAX - held) {
            ThrowFilterError("Audio block too large to resample.");
        }
        m_samples.Reserve(output, held + room, held);
        std::vector<uint8_t*> planes = m_samples.PlanesAt(held);
        const int got = swr_convert(m_context.get(), planes.data(), room,
                                    const_cast<const uint8_t**>(input), count);
        if (got < 0) {
            ThrowFilterError("Can't resample audio.");
        }
        return held + got;
    }

    int Append(const Conf::SampleInfo& output, int held, uint8_t* const* input, int count) {
        if (count > INT_MAX - held) {
            ThrowFilterError("Audio block too large to resample.");
        }
        m_samples.Reserve(output, held + count, held);
        std::vector<uint8_t*> planes = m_samples.PlanesAt(held);
        av_samples_copy(planes.data(), input, 0, 0, count, output.m_channels,
                        SampleFormatFFMPEGFromYoruna(output.m_sampleFormat));
        return held + count;
    }

    bool m_hasOutput = false;
    Conf::SampleInfo m_wanted;
    SafeSwrContext m_context;
    avTime m_inputEnd = AV_NOPTS_VALUE;  // the end of the last block the context converted
    Conf::SampleInfo m_contextInput;
    Conf::SampleInfo m_contextOutput;
    SampleBuffer m_samples;
};

class EffectFactory : public Core::RefCounted<IEffectFactory> {
  public:
    intrusive_ptr<IOneInputEffectAudio> CreateEffectAudio(const std::string& classId,
                                                          const std::string& implName) override {
        if (classId == IResample::CLASS_ID && implName == ImplNames::DEFAULT) {
            return intrusive_ptr<IOneInputEffectAudio>(new SwrResample());
        }
        return nullptr;
    }
};

}  // namespace

intrusive_ptr<IEffectFactory> CreateEffectFactory() {
    return intrusive_ptr<IEffectFactory>(new EffectFactory());
}

}  // namespace Proc
}  // namespace Yoruna
