// Audio samples in their interleaved form, for writers and checksums that know only packed PCM.
#include <cstring>

#include "Host/FFWrapper/FFWrapper.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

AVCodecID InterleavedPcmCodec(AVSampleFormat format) {
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    // Planar and packed variants map to the same codec, and the 0 selects little-endian.
    return packed == AV_SAMPLE_FMT_NONE ? AV_CODEC_ID_NONE : av_get_pcm_codec(packed, 0);
}

bool AppendInterleavedSamples(const AVFrame* frame, std::string& out) {
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const int bytes = av_get_bytes_per_sample(format);
    // Everything is checked before out grows, so a refusal leaves it untouched. Zero samples pass
    // and append nothing.
    if (bytes <= 0 || channels <= 0 || frame->nb_samples < 0 || frame->extended_data == nullptr) {
        return false;
    }
    const size_t samples = static_cast<size_t>(frame->nb_samples);
    const size_t frameBytes = static_cast<size_t>(bytes) * static_cast<size_t>(channels);
    const size_t start = out.size();
    out.resize(start + samples * frameBytes);
    char* target = &out[start];
    if (av_sample_fmt_is_planar(format) == 0) {
        std::memcpy(target, frame->extended_data[0], samples * frameBytes);
        return true;
    }
    for (int c = 0; c < channels; ++c) {
        // extended_data also reaches the planes of channels beyond the eighth, which data cannot
        // hold.
        const uint8_t* plane = frame->extended_data[c];
        // Each channel starts at its own slot and steps over whole sample frames: for s16p stereo,
        // bytes is 2 and frameBytes 4, so channel 1 writes at offsets 2, 6, 10.
        char* to = target + static_cast<size_t>(c) * bytes;
        for (size_t i = 0; i < samples; ++i, to += frameBytes, plane += bytes) {
            std::memcpy(to, plane, bytes);
        }
    }
    return true;
}
