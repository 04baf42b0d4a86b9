// Audio packets through the real decoded audio stream (see PacketFuzzer.h); the first byte picks
// the codec from the audio table of CodecTables.h, bytes 10-25 of the header give the sample
// rate, channels (0-255), block align and bits per coded sample of the description.

#include <cstddef>
#include <cstdint>

#include "Fuzz/PacketFuzzer.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

using namespace Yoruna;

namespace {

// Both ends of every plane, as the block's sample count, format and channels describe it.
void Touch(const IData& item) {
    const IDataAudio& block = dynamic_cast<const IDataAudio&>(item);
    const AVFrame* frame = block.GetAVFrame();
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    if (frame->nb_samples <= 0 || channels <= 0 || format == AV_SAMPLE_FMT_NONE) {
        return;
    }
    int planeSize = 0;
    if (av_samples_get_buffer_size(&planeSize, channels, frame->nb_samples, format, 1) < 0) {
        return;
    }
    const int planes = av_sample_fmt_is_planar(format) ? channels : 1;
    for (int i = 0; i < planes; ++i) {
        Fuzz::TouchRows(frame->extended_data[i], 0, planeSize, 1);
    }
}

const Fuzz::PacketTarget kTarget = {MEDIA_TYPE_AUDIO, Touch};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::InitializeFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::RunPacketScript(kTarget, data, size);
    return 0;
}
