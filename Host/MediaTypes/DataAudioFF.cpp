#include "Host/MediaTypes/DataFF.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "Core/Interfaces/Exceptions.h"
#include "Host/ConfInt/PixelFormats.h"
#include "Host/MediaTypes/BufferPools.h"
#include "Host/MediaTypes/DataImpl.h"
#include "Host/MediaTypes/Recycler.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {

namespace {

typedef MediaTypes::Recycler<Proc::SafeAVFrame, &av_frame_unref> FrameRecycler;

class DataAudio final : public MediaTypes::DataImpl<IDataAudio> {
  public:
    DataAudio(const Conf::SampleInfo& info, Proc::SafeAVFrame frame)
        : m_info(info), m_frame(std::move(frame)) {}
    ~DataAudio() override { FrameRecycler::Give(std::move(m_frame)); }

    const Conf::SampleInfo& GetSampleInfo() const override { return m_info; }
    AVFrame* GetAVFrame() const override { return m_frame.get(); }
    int GetSampleCount() const override { return m_frame->nb_samples; }

    void FillSilence() override {
        // libavutil knows each format's silence (0x80 for unsigned 8-bit, zero otherwise).
        av_samples_set_silence(m_frame->extended_data, 0, m_frame->nb_samples,
                               m_frame->ch_layout.nb_channels,
                               static_cast<AVSampleFormat>(m_frame->format));
    }

  private:
    Conf::SampleInfo m_info;
    Proc::SafeAVFrame m_frame;
};

// Blocks' buffers, shared by the whole process; apart from pictures', so that blocks of many
// sizes never push the pictures' pools out.
MediaTypes::BufferPools& Pools() {
    static MediaTypes::BufferPools pools;
    return pools;
}

// Room after the last sample for SIMD code that reads a little past it.
constexpr int kPadding = 64;

// The planes of `frame` (format, channel layout and sample count set) in one pool buffer. Planar
// formats with more planes than AVFrame.data holds take libavutil's own allocation.
int GetBuffer(AVFrame* frame) {
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const int planes = av_sample_fmt_is_planar(format) ? channels : 1;
    if (planes > AV_NUM_DATA_POINTERS) {
        return av_frame_get_buffer(frame, 0);
    }
    const int size =
        av_samples_get_buffer_size(&frame->linesize[0], channels, frame->nb_samples, format, 0);
    if (size < 0 || size > INT_MAX - kPadding) {
        return AVERROR(EINVAL);
    }
    Proc::SafeAVBuffer buffer = Pools().Get(static_cast<size_t>(size) + kPadding);
    if (!buffer) {
        return AVERROR(ENOMEM);
    }
    if (av_samples_fill_arrays(frame->data, &frame->linesize[0], buffer->data, channels,
                               frame->nb_samples, format, 0) < 0) {
        return AVERROR(EINVAL);
    }
    frame->extended_data = frame->data;
    frame->buf[0] = buffer.release();
    return 0;
}

}  // namespace

intrusive_ptr<IDataAudio> DataAudioFF::CreateBySampleCount(const Conf::SampleInfo& info,
                                                           int count) {
    const AVSampleFormat format = Conf::FFmpegSampleFormat(info.m_sampleFormat);
    if (format == AV_SAMPLE_FMT_NONE || info.m_sampleRate <= 0 || info.m_channels <= 0 ||
        count < 0) {
        YORUNA_THROW_STD(std::invalid_argument("DataAudioFF: invalid sample description or count"));
    }
    // An empty block still gets planes, so that its data pointers are valid for copies of zero
    // bytes (a resampler may give out such a block while it fills its delay).
    const int allocated = std::max(count, 1);
    const int size = av_samples_get_buffer_size(nullptr, info.m_channels, allocated, format, 0);
    if (size < 0) {
        YORUNA_THROW_STD(std::invalid_argument("DataAudioFF: sample block too large"));
    }

    Proc::SafeAVFrame frame = FrameRecycler::Get().Take();
    if (!frame) {
        frame.reset(av_frame_alloc());
    }
    if (!frame) {
        YORUNA_THROW(Core::MemoryException("Unable to allocate memory", size));
    }
    frame->format = format;
    frame->sample_rate = info.m_sampleRate;
    frame->nb_samples = allocated;
    const bool maskFits =
        info.m_channelLayout != 0 && __builtin_popcountll(info.m_channelLayout) == info.m_channels;
    if (!maskFits || av_channel_layout_from_mask(&frame->ch_layout, info.m_channelLayout) < 0) {
        // No usable mask: the channels are counted but not named.
        av_channel_layout_uninit(&frame->ch_layout);
        frame->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        frame->ch_layout.nb_channels = info.m_channels;
    }
    if (GetBuffer(frame.get()) < 0) {
        YORUNA_THROW(Core::MemoryException("Unable to allocate memory", size));
    }
    frame->nb_samples = count;

    intrusive_ptr<DataAudio> data(new DataAudio(info, std::move(frame)));
    data->SetDuration(av_rescale(count, 1000000, info.m_sampleRate));
    return data;
}

}  // namespace Yoruna
