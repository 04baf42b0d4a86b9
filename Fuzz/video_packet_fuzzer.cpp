// Video packets through the real decoded video stream (see PacketFuzzer.h); the first byte picks
// the codec from the video table of CodecTables.h.

#include <cstddef>
#include <cstdint>

#include "Fuzz/PacketFuzzer.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include "Host/FFWrapper/FFWrapper.h"

using namespace Yoruna;

namespace {

// Both ends of every row of every plane, as the picture's format and size describe them.
void Touch(const IData& item) {
    const IDataVideo& picture = dynamic_cast<const IDataVideo&>(item);
    const AVFrame* frame = picture.GetAVFrame();
    const AVPixelFormat format = Proc::PixelFormatFFMPEGFromYoruna(picture.GetPixelFormat());
    ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) {
        linesizes[i] = frame->linesize[i];
    }
    size_t sizes[4];
    if (av_image_fill_plane_sizes(sizes, format, frame->height, linesizes) < 0) {
        return;
    }
    int widths[4];
    if (av_image_fill_linesizes(widths, format, frame->width) < 0) {
        return;
    }
    for (int i = 0; i < 4 && frame->data[i] != nullptr; ++i) {
        const int lines =
            frame->linesize[i] > 0 ? static_cast<int>(sizes[i] / frame->linesize[i]) : 0;
        Fuzz::TouchRows(frame->data[i], frame->linesize[i], widths[i], lines);
    }
}

const Fuzz::PacketTarget kTarget = {MEDIA_TYPE_VIDEO, Touch};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::InitializeFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::RunPacketScript(kTarget, data, size);
    return 0;
}
