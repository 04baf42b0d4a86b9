/*
 * Derives channel count, planarity, sample size and plane count from a sample description, asking
 * libavutil about the format after FFmpegSampleFormat has translated it.
 */
#include "Host/ConfInt/SampleInfo.h"

#include "Host/ConfInt/PixelFormats.h"

namespace Yoruna {
namespace Conf {

void SampleInfo::Init(SampleFormats format, int sampleRate, ChannelLayout layout) {
    m_sampleFormat = format;
    m_sampleRate = sampleRate;
    m_channelLayout = layout;
    // One bit per channel: mask 0x3 gives 2 channels, an unknown layout (0) gives 0.
    m_channels = __builtin_popcountll(layout);
}

bool SampleInfo::IsPlanar() const {
    const AVSampleFormat format = FFmpegSampleFormat(m_sampleFormat);
    return format != AV_SAMPLE_FMT_NONE && av_sample_fmt_is_planar(format) != 0;
}

int SampleInfo::GetBytesPerSample() const {
    const AVSampleFormat format = FFmpegSampleFormat(m_sampleFormat);
    return format == AV_SAMPLE_FMT_NONE ? 0 : av_get_bytes_per_sample(format);
}

int SampleInfo::GetPlaneCount() const {
    // A planar format with an unknown layout therefore has 0 planes, not 1.
    return IsPlanar() ? m_channels : 1;
}

bool SampleInfo::operator==(const SampleInfo& other) const {
    return m_sampleRate == other.m_sampleRate && m_sampleFormat == other.m_sampleFormat &&
           m_channelLayout == other.m_channelLayout && m_channels == other.m_channels;
}

}  // namespace Conf
}  // namespace Yoruna
