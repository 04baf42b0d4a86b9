// Host descriptions of pictures and audio samples: pixel formats, sample formats, channel layouts.
#pragma once

#include <cstdint>

#include "Host/CoreInt/Types.h"

namespace Yoruna {
namespace Conf {

// The host's pixel formats. Each has the memory layout of the FFmpeg format of the same name.
enum PixFmt {
    PIX_FMT_NONE = -1,
    PIX_FMT_YUV420P = 0,
    PIX_FMT_RGB24,
    PIX_FMT_BGR24,
    PIX_FMT_YUV422P,
    PIX_FMT_YUV444P,
    PIX_FMT_NV12,
    PIX_FMT_NV21,
    PIX_FMT_ARGB,
    PIX_FMT_RGBA,
    PIX_FMT_ABGR,
    PIX_FMT_BGRA,
    PIX_FMT_YUV440P,
    PIX_FMT_YUVA420P,
    PIX_FMT_YUVA444P,
    PIX_FMT_YUVA422P,
    PIX_FMT_COUNT
};

// The host's sample formats, with the layouts of FFmpeg's formats of the same names.
enum SampleFormats {
    SAMPLE_FMT_NONE = -1,
    SAMPLE_FMT_U8 = 0,
    SAMPLE_FMT_S16,
    SAMPLE_FMT_S32,
    SAMPLE_FMT_FLT,
    SAMPLE_FMT_DBL,
    SAMPLE_FMT_U8P,
    SAMPLE_FMT_S16P,
    SAMPLE_FMT_S32P,
    SAMPLE_FMT_FLTP,
    SAMPLE_FMT_DBLP,
    SAMPLE_FMT_S64,
    SAMPLE_FMT_S64P,
};

// A channel mask with FFmpeg's bit assignment (AV_CH_*); 0 means unknown.
typedef uint64_t ChannelLayout;

// Description of audio samples. The sample rate is the first member.
struct YORUNA_API SampleInfo {
    int m_sampleRate = 0;
    SampleFormats m_sampleFormat = SAMPLE_FMT_NONE;
    ChannelLayout m_channelLayout = 0;
    int m_channels = 0;

    // Sets format, rate (Hz) and layout; the channel count follows from the layout.
    void Init(SampleFormats format, int sampleRate, ChannelLayout layout);

    bool IsPlanar() const;
    int GetBytesPerSample() const;  // of one channel
    int GetPlaneCount() const;      // channels when planar, else 1

    bool operator==(const SampleInfo& other) const;
    bool operator!=(const SampleInfo& other) const { return !(*this == other); }
};

}  // namespace Conf
}  // namespace Yoruna
