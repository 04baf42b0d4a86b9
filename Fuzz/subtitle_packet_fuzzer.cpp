// Subtitle packets through the real decoded subtitle stream (see PacketFuzzer.h); the first byte
// picks the codec from the subtitle table of CodecTables.h, bytes 10-17 of the header give the
// DVB frame size of the description (unclamped: 0, negative, huge).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Fuzz/PacketFuzzer.h"

using namespace Yoruna;

namespace {

// Every bitmap row as wide as its rectangle, every palette entry below nb_colors and every text.
void Touch(const IData& item) {
    const AVSubtitle& subtitle = dynamic_cast<const IDataSubtitle&>(item).GetAVSubtitle();
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        const AVSubtitleRect* rect = subtitle.rects[i];
        if (rect->data[0] != nullptr && rect->w > 0 && rect->h > 0) {
            Fuzz::TouchRows(rect->data[0], rect->linesize[0], rect->w, rect->h);
        }
        if (rect->data[1] != nullptr && rect->nb_colors > 0) {
            Fuzz::TouchBytes(rect->data[1], 4 * static_cast<size_t>(rect->nb_colors));
        }
        if (rect->text != nullptr) {
            Fuzz::TouchBytes(reinterpret_cast<const uint8_t*>(rect->text), std::strlen(rect->text));
        }
        if (rect->ass != nullptr) {
            Fuzz::TouchBytes(reinterpret_cast<const uint8_t*>(rect->ass), std::strlen(rect->ass));
        }
    }
}

const Fuzz::PacketTarget kTarget = {MEDIA_TYPE_SUBTITLE, Touch};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::InitializeFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::RunPacketScript(kTarget, data, size);
    return 0;
}
