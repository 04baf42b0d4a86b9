/*
 * Builds AVSubtitle structures by hand and drives a subtitle decoder over a real demuxed stream.
 * BuiltSubtitle owns the structure that its Add fills and that Palette and Pixels copy back out.
 * For real media the order is LoadSubtitle, which leaves the decoder closed, then Open, then
 * DecodeAll, which consumes the stream and drains the decoder.
 */
#include "Tests/Proc/Codecs/Decoders.ff/SubtitleTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "Host/FFWrapper/FFWrapper.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace Yoruna {
namespace Test {

namespace {

const int kPaletteBytes = 1024;

}  // namespace

BuiltSubtitle::~BuiltSubtitle() {
    avsubtitle_free(&m_subtitle);
}

AVSubtitleRect& BuiltSubtitle::Add(const Bitmap& bitmap, int nbColors, int linesize) {
    const unsigned count = m_subtitle.num_rects + 1;
    // Growing the array may move it, but it holds just pointers, so references returned by earlier
    // calls stay valid.
    m_subtitle.rects = static_cast<AVSubtitleRect**>(
        av_realloc_array(m_subtitle.rects, count, sizeof(AVSubtitleRect*)));
    AVSubtitleRect* rect = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    m_subtitle.rects[m_subtitle.num_rects] = rect;
    m_subtitle.num_rects = count;
    rect->type = SUBTITLE_BITMAP;
    rect->x = bitmap.x;
    rect->y = bitmap.y;
    rect->w = bitmap.w;
    rect->h = bitmap.h;
    // Zero is kept as given; a negative count selects the palette's size.
    rect->nb_colors = nbColors >= 0 ? nbColors : static_cast<int>(bitmap.palette.size());
    rect->linesize[0] = linesize >= 0 ? linesize : bitmap.w;
    const size_t rows = static_cast<size_t>(std::max(bitmap.h, 0));
    // The stride never falls below w, so copied rows cannot overlap. With w 5, h 2 and linesize 8
    // the buffer has 16 bytes and the second row starts at byte 8.
    const size_t stride = static_cast<size_t>(std::max(rect->linesize[0], bitmap.w));
    // At least one byte is requested, so an empty bitmap still gets a buffer.
    rect->data[0] = static_cast<uint8_t*>(av_mallocz(std::max<size_t>(rows * stride, 1)));
    for (size_t y = 0; y < rows && bitmap.w > 0; ++y) {
        std::memcpy(rect->data[0] + y * stride, bitmap.pixels.data() + y * bitmap.w,
                    static_cast<size_t>(bitmap.w));
    }
    rect->data[1] = static_cast<uint8_t*>(av_mallocz(kPaletteBytes));
    // Palette entries take 4 bytes, so at most 256 are copied; the rest of the buffer stays zero.
    std::memcpy(rect->data[1], bitmap.palette.data(),
                std::min<size_t>(bitmap.palette.size() * 4, kPaletteBytes));
    rect->linesize[1] = 4;
    return *rect;
}

// The caller keeps i below num_rects and count at or below 256, the capacity of the palette
// buffer. A negative count gives an empty result.
std::vector<uint32_t> BuiltSubtitle::Palette(unsigned i, int count) const {
    std::vector<uint32_t> entries(static_cast<size_t>(std::max(count, 0)));
    std::memcpy(entries.data(), m_subtitle.rects[i]->data[1], entries.size() * 4);
    return entries;
}

std::vector<uint8_t> BuiltSubtitle::Pixels(unsigned i) const {
    const AVSubtitleRect& rect = *m_subtitle.rects[i];
    std::vector<uint8_t> pixels;
    for (int y = 0; y < rect.h; ++y) {
        const uint8_t* row = rect.data[0] + static_cast<size_t>(y) * rect.linesize[0];
        pixels.insert(pixels.end(), row, row + rect.w);
    }
    return pixels;
}

Proc::SafeAVCodecContext FakeCodec(AVCodecID id, int width, int height) {
    Proc::SafeAVCodecContext codec(avcodec_alloc_context3(nullptr));
    codec->codec_type = AVMEDIA_TYPE_SUBTITLE;
    codec->codec_id = id;
    codec->width = width;
    codec->height = height;
    return codec;
}

// Needs a successful LoadSubtitle: without a subtitle stream, both stream and decoder are null.
bool OpenedSubtitle::Open() {
    decoder->SetStreamDuration(stream->GetDuration());
    return decoder->Open(format);
}

AVCodecContext* OpenedSubtitle::Codec() const {
    return StreamCodecContext(demuxer->GetFormatContext(), index);
}

OpenedSubtitle LoadSubtitle(const std::string& path, const Host::DemuxerOptions& options) {
    OpenedSubtitle subtitle;
    subtitle.demuxer = Host::Demuxer::Open(path, options);
    for (unsigned i = 0; i < subtitle.demuxer->GetStreamCount(); ++i) {
        intrusive_ptr<Proc::IStreamRaw> stream = subtitle.demuxer->GetStream(i);
        if (stream && stream->GetMediaType() == MEDIA_TYPE_SUBTITLE) {
            subtitle.stream = stream;
            subtitle.index = i;
            break;
        }
    }
    if (!subtitle.stream) {
        ADD_FAILURE() << "no subtitle stream in " << path;
        return subtitle;
    }
    // The cast gives null if the stream's format is not a subtitle format, and Open passes that on
    // to the decoder.
    subtitle.format = boost::dynamic_pointer_cast<const Conf::IFormatCodecSubtitle>(
        subtitle.stream->GetFormatCodecBase());
    subtitle.decoder.reset(new TestSubtitleDecoder);
    return subtitle;
}

std::vector<intrusive_ptr<IDataSubtitle>> DecodeAll(OpenedSubtitle& subtitle) {
    std::vector<intrusive_ptr<IDataSubtitle>> events;
    while (intrusive_ptr<IDataPacket> packet = subtitle.stream->Read()) {
        // Null here means that this packet gave no event, so reading goes on.
        if (intrusive_ptr<IDataSubtitle> event = subtitle.decoder->Decode(packet)) {
            events.push_back(event);
        }
    }
    // The end of the data: a codec that holds events back gives them out, then nothing comes.
    while (intrusive_ptr<IDataSubtitle> event = subtitle.decoder->Decode(nullptr)) {
        events.push_back(event);
    }
    // Asks once more after the end, to check that a drained decoder stays drained.
    EXPECT_FALSE(subtitle.decoder->Decode(nullptr));
    return events;
}

}  // namespace Test
}  // namespace Yoruna
