// The bitmap steps of the subtitle decoder on their own: AdaptPalette (DVD) and ResizeDVBSubtitle
// (DVB) over events built from fuzzed bytes, as libavcodec could hand them over from a damaged
// stream: up to eight rectangles with any position, size, line size, colour count, palette and
// index values, and any frame sizes (the codec's source frame and the description's target
// frame: 0, negative, 1, huge). Bitmaps and palettes are allocated at exactly the size their
// rectangle states (a line size below the width gets a buffer of that line size), so that a read
// or write beyond them is an AddressSanitizer finding. The steps take the decoder's codec context
// and DVB frame, which the target sets directly instead of opening a codec.
//
// Layout: i32 codec width, i32 codec height, i32 target width, i32 target height, u8 rectangle
// count (modulo 9), then per rectangle i32 x, y, u16 w, h, i16 line size, u16 colour count
// (modulo 257), the palette (4 bytes per colour) and the bitmap (line size x h bytes, from the
// input, zero where it runs out). Rectangles stay below 512 x 512, and a target side is taken
// modulo 4097 unless bit 30 of its value is set (then it stays as it is: huge or negative), so
// that most runs stay fast.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/Interfaces/Exceptions.h"
#include "Fuzz/PacketFuzzer.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"
#include "Proc/FFWrapper/SafeTypes.h"

extern "C" {
#include <libavutil/mem.h>
}

using namespace Yoruna;

namespace {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    template <class T>
    T Get() {
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            value =
                static_cast<T>(value | static_cast<T>(static_cast<uint64_t>(Byte()) << (8 * i)));
        }
        return value;
    }
    void Fill(uint8_t* out, size_t count) {
        const size_t available = std::min(count, m_size - std::min(m_offset, m_size));
        std::memcpy(out, m_data + m_offset, available);
        std::memset(out + available, 0, count - available);
        m_offset += available;
    }

  private:
    uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

// The decoder with the codec context and the DVB frame set from outside.
class BitmapDecoder : public Proc::Codec::DecoderFFMPEGSubtitle {
  public:
    BitmapDecoder(AVCodecContext* codec, int targetWidth, int targetHeight)
        : Proc::Codec::DecoderFFMPEGSubtitle(nullptr) {
        m_codec = codec;
        m_dvbWidth = targetWidth;
        m_dvbHeight = targetHeight;
    }
    ~BitmapDecoder() override { m_codec = nullptr; }
};

int32_t TargetSide(int32_t value) {
    return (value & (1 << 30)) ? value : value % 4097;
}

// An event of rectangles from the input; the owner frees what the steps leave in it.
void BuildEvent(Input& in, AVSubtitle& subtitle) {
    const unsigned count = in.Get<uint8_t>() % 9;
    if (count == 0) {
        return;
    }
    subtitle.rects = static_cast<AVSubtitleRect**>(av_calloc(count, sizeof(AVSubtitleRect*)));
    if (!subtitle.rects) {
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        AVSubtitleRect* rect = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        if (!rect) {
            return;
        }
        subtitle.rects[subtitle.num_rects++] = rect;
        rect->type = SUBTITLE_BITMAP;
        rect->x = in.Get<int32_t>();
        rect->y = in.Get<int32_t>();
        rect->w = in.Get<uint16_t>() % 512;
        rect->h = in.Get<uint16_t>() % 512;
        rect->linesize[0] = in.Get<int16_t>() % 600;
        rect->nb_colors = in.Get<uint16_t>() % 257;
        if (rect->nb_colors > 0) {
            rect->data[1] =
                static_cast<uint8_t*>(av_malloc(4 * static_cast<size_t>(rect->nb_colors)));
            if (rect->data[1]) {
                in.Fill(rect->data[1], 4 * static_cast<size_t>(rect->nb_colors));
            }
        }
        if (rect->linesize[0] > 0 && rect->h > 0) {
            const size_t bytes = static_cast<size_t>(rect->linesize[0]) * rect->h;
            rect->data[0] = static_cast<uint8_t*>(av_malloc(bytes));
            if (rect->data[0]) {
                in.Fill(rect->data[0], bytes);
            }
        }
    }
}

void Run(const uint8_t* data, size_t size) {
    Input in(data, size);
    const int32_t codecWidth = in.Get<int32_t>();
    const int32_t codecHeight = in.Get<int32_t>();
    const int32_t targetWidth = TargetSide(in.Get<int32_t>());
    const int32_t targetHeight = TargetSide(in.Get<int32_t>());
    AVSubtitle subtitle;
    std::memset(&subtitle, 0, sizeof(subtitle));
    // Owns the event's rectangles from here on, also when a step throws.
    Proc::SafeAVSubtitle owner(&subtitle);
    BuildEvent(in, subtitle);

    Proc::SafeAVCodecContext codec(avcodec_alloc_context3(nullptr));
    if (!codec) {
        return;
    }
    codec->width = codecWidth;
    codec->height = codecHeight;
    try {
        codec->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
        BitmapDecoder dvd(codec.get(), targetWidth, targetHeight);
        dvd.AdaptPalette(subtitle);
        codec->codec_id = AV_CODEC_ID_DVB_SUBTITLE;
        BitmapDecoder dvb(codec.get(), targetWidth, targetHeight);
        dvb.ResizeDVBSubtitle(subtitle);
    } catch (const Yoruna::Exception&) {
        // Out of memory for a rescaled bitmap: the decoder's way of saying so.
    }
    // What the steps left must still be what each rectangle says.
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        const AVSubtitleRect* rect = subtitle.rects[i];
        if (rect->data[0] != nullptr && rect->w > 0 && rect->h > 0 &&
            rect->linesize[0] >= rect->w) {
            Fuzz::TouchRows(rect->data[0], rect->linesize[0], rect->w, rect->h);
        }
        if (rect->data[1] != nullptr && rect->nb_colors > 0) {
            Fuzz::TouchBytes(rect->data[1], 4 * static_cast<size_t>(rect->nb_colors));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::InitializeFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(data, size);
    return 0;
}
