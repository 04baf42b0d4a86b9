/*
 * Turns decoded subtitle events into a checksum, SubRip cues, JSON lines or PNG pictures. Each
 * output starts from the event's AVSubtitle and walks its rectangles in order, treating index
 * bitmaps and text apart. One test decides whether a bitmap can be read, so hashing, measuring and
 * painting agree on which rectangles count. The SubRip writer keeps an open encoder, a cue number
 * and a buffer from event to event, while the PNG writer sets up a new encoder for each picture.
 * An event with nothing for a given output counts as success, so false from a writer means that
 * output failed.
 */
#include "Tools/yoruna-decode/OutputSubtitles.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "Proc/FFWrapper/SafeTypes.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

namespace Yoruna {
namespace Tools {

namespace {

// Has an event section but no style section, so an encoder opened with it finds no styles. The
// SubRipWriter constructor uses it when the caller passes a null or empty header.
const char kDefaultAssHeader[] =
    "[Script Info]\r\nScriptType: v4.00+\r\n\r\n[Events]\r\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

// An event's text that is larger than this is cut: no cue needs more.
const int kMaxCueBytes = 1 << 20;

// The gate before any read of index bytes. Requiring linesize >= w keeps a read of w bytes inside
// its line, and also turns away negative line sizes.
bool IsUsableBitmap(const AVSubtitleRect& rect) {
    return rect.type == SUBTITLE_BITMAP && rect.data[0] != nullptr && rect.w > 0 && rect.h > 0 &&
           rect.linesize[0] >= rect.w;
}

// Two lowercase digits per byte, with a leading zero where needed: 0x0a gives "0a", so a 16-byte
// digest always gives 32 characters.
std::string Hex(const uint8_t* bytes, size_t count) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Calls `row(pointer, bytes)` for each row of the rectangle's index bitmap.
template <class RowFunction>
void ForEachBitmapRow(const AVSubtitleRect& rect, RowFunction row) {
    if (!IsUsableBitmap(rect)) {
        return;
    }
    for (int y = 0; y < rect.h; ++y) {
        // Only the first w bytes of a line are passed on, so padding never reaches a hash. With w
        // = 5 and linesize = 8, the rows are bytes 0-4, 8-12 and so on.
        row(rect.data[0] + static_cast<size_t>(y) * rect.linesize[0], rect.w);
    }
}

// An MD5 that reads as empty when libavutil had no memory for it.
class Md5 {
  public:
    // The state must be initialised before the first Update. When the allocation fails the pointer
    // stays null, and Update and Final then do nothing with it.
    Md5() : m_md5(av_md5_alloc()) {
        if (m_md5) {
            av_md5_init(m_md5.get());
        }
    }
    void Update(const uint8_t* data, size_t size) {
        if (m_md5) {
            av_md5_update(m_md5.get(), data, size);
        }
    }
    // Call it once, after the last Update: av_md5_final pads and closes the state, which is not
    // initialised again here.
    std::string Final() {
        if (!m_md5) {
            return std::string();
        }
        uint8_t digest[16];
        av_md5_final(m_md5.get(), digest);
        return Hex(digest, sizeof(digest));
    }

  private:
    Proc::SafeAVMD5 m_md5;
};

// The colour of an index; beyond the palette, transparent.
uint32_t PaletteEntry(const AVSubtitleRect& rect, int index) {
    uint32_t colour = 0;
    // Bitmap bytes can name an index the palette does not have. With nb_colors = 4, index 7 leaves
    // the colour 0, whose alpha is 0. The copy by memcpy needs no 4-byte alignment of the palette.
    if (rect.data[1] != nullptr && index < rect.nb_colors && index < 256) {
        std::memcpy(&colour, rect.data[1] + 4 * static_cast<size_t>(index), 4);
    }
    return colour;
}

// "HH:MM:SS,mmm" of a time in milliseconds, as the srt muxer writes it.
std::string SrtTime(int64_t ms) {
    // Times before zero show as 00:00:00,000. For 3723004 ms the divisions below give 1 hour, 62 %
    // 60 = 2 minutes, 3723 % 60 = 3 seconds and 4 ms: "01:02:03,004". Hours are not wrapped and
    // simply grow wider from 100 on.
    const int64_t clamped = std::max<int64_t>(ms, 0);
    char text[48];
    std::snprintf(text, sizeof(text), "%02" PRId64 ":%02d:%02d,%03d", clamped / 3600000,
                  static_cast<int>(clamped / 60000 % 60), static_cast<int>(clamped / 1000 % 60),
                  static_cast<int>(clamped % 1000));
    return text;
}

// The names are part of the JSON output. A rectangle of type SUBTITLE_NONE, or of a type not
// listed, reads "none" and is written with a text field like the text types.
const char* RectType(const AVSubtitleRect& rect) {
    switch (rect.type) {
        case SUBTITLE_BITMAP:
            return "bitmap";
        case SUBTITLE_TEXT:
            return "text";
        case SUBTITLE_ASS:
            return "ass";
        default:
            return "none";
    }
}

}  // namespace

// Empty plain text counts as missing, so such a rectangle still gives its ASS line. With neither
// pointer set the result is an empty string, which callers can hash or print without a check.
std::string RectText(const AVSubtitleRect& rect) {
    if (rect.text != nullptr && rect.text[0] != '\0') {
        return rect.text;
    }
    if (rect.ass != nullptr) {
        return rect.ass;
    }
    return std::string();
}

// One MD5 runs through all rectangles with no separators, so their order matters. A 4 x 2 bitmap
// without text followed by the text "Hi" hashes 8 + 2 bytes and reports size 10. An event without
// rectangles gives the MD5 of no data and size 0.
std::string SubtitleMD5(const AVSubtitle& subtitle, int* size) {
    Md5 md5;
    int total = 0;
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        const AVSubtitleRect& rect = *subtitle.rects[i];
        ForEachBitmapRow(rect, [&](const uint8_t* row, int bytes) {
            md5.Update(row, static_cast<size_t>(bytes));
            total += bytes;
        });
        const std::string text = RectText(rect);
        md5.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // The text's share of the count stops where the int would overflow; the hash has still
        // taken the whole text.
        total += static_cast<int>(std::min<size_t>(text.size(), INT_MAX - total));
    }
    if (size != nullptr) {
        *size = total;
    }
    return md5.Final();
}

// The context stays in its owning wrapper until everything has succeeded, because the destructor
// does not run when a constructor throws. Only then does m_encoder take it over. The output file
// is borrowed and is not closed by this class.
SubRipWriter::SubRipWriter(FILE* out, const uint8_t* header, int headerSize)
    : m_out(out), m_encoder(nullptr), m_number(0) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_SUBRIP);
    Proc::SafeAVCodecContext context(encoder != nullptr ? avcodec_alloc_context3(encoder)
                                                        : nullptr);
    if (!context) {
        throw std::runtime_error("libavcodec has no subrip encoder");
    }
    context->time_base = AVRational{1, 1000};
    // The encoder needs a header to read styles from; a stream without one has only defaults.
    if (header == nullptr || headerSize <= 0) {
        header = reinterpret_cast<const uint8_t*>(kDefaultAssHeader);
        headerSize = static_cast<int>(std::strlen(kDefaultAssHeader));
    }
    // The encoder's header is freed with the context, so it gets a copy of its own.
    context->subtitle_header = static_cast<uint8_t*>(av_mallocz(headerSize + 1));
    if (context->subtitle_header != nullptr) {
        // The size does not count a terminator. The extra byte allocated above stays zero and ends
        // the copied text.
        std::memcpy(context->subtitle_header, header, static_cast<size_t>(headerSize));
        context->subtitle_header_size = headerSize;
    }
    // The header has to be in place by now, since the subrip encoder parses it while opening.
    if (avcodec_open2(context.get(), encoder, nullptr) < 0) {
        throw std::runtime_error("cannot open the subrip encoder");
    }
    m_encoder = context.release();
}

// Frees the header copy along with the context.
SubRipWriter::~SubRipWriter() {
    avcodec_free_context(&m_encoder);
}

bool SubRipWriter::Write(const IDataSubtitle& event) {
    const AVSubtitle& source = event.GetAVSubtitle();
    bool hasText = false;
    for (unsigned i = 0; i < source.num_rects; ++i) {
        // Any rectangle that is not a bitmap qualifies, so an event mixing both kinds still goes
        // to the encoder. One with only bitmaps, or with no rectangles, is skipped without using
        // up a number.
        hasText = hasText || source.rects[i]->type != SUBTITLE_BITMAP;
    }
    if (!hasText) {
        return true;
    }
    // ffmpeg encodes the event as shown from its start; the encoder reads only the rectangles.
    AVSubtitle shown = source;
    // avcodec_encode_subtitle rejects an event whose start_display_time is not 0. The change is
    // made on a shallow copy: its rectangles still belong to the event and must not be freed
    // through it.
    shown.start_display_time = 0;
    shown.end_display_time = 0;
    // One buffer for every event: clearing 1 MiB per event took longer than the encoding.
    m_buffer.resize(kMaxCueBytes);
    const int size = avcodec_encode_subtitle(m_encoder, m_buffer.data(),
                                             static_cast<int>(m_buffer.size()), &shown);
    if (size < 0) {
        return true;  // an event the encoder cannot express is left out, as ffmpeg would fail it
    }
    // Microseconds to milliseconds, rounded to nearest. Start and duration are rounded separately:
    // 1000600 and 500600 µs become 1001 and 501, so the cue ends at 1502 ms.
    const int64_t start = av_rescale(event.GetTime(), 1, 1000);
    const int64_t end = start + av_rescale(event.GetDuration(), 1, 1000);
    // The number goes up only once the event has been encoded, so events left out above cause no
    // gap in the numbering.
    const std::string cue =
        std::to_string(++m_number) + "\n" + SrtTime(start) + " --> " + SrtTime(end) + "\n";
    // The chain stops at the first failed write. The two line feeds end the text and add the blank
    // line that separates cues in SubRip.
    return std::fwrite(cue.data(), 1, cue.size(), m_out) == cue.size() &&
           std::fwrite(m_buffer.data(), 1, static_cast<size_t>(size), m_out) ==
               static_cast<size_t>(size) &&
           std::fwrite("\n\n", 1, 2, m_out) == 2;
}

bool SubtitleJsonWriter::Write(const IDataSubtitle& event) {
    const AVSubtitle& subtitle = event.GetAVSubtitle();
    nlohmann::ordered_json rects = nlohmann::ordered_json::array();
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        const AVSubtitleRect& rect = *subtitle.rects[i];
        nlohmann::ordered_json item = {{"type", RectType(rect)}};
        if (rect.type == SUBTITLE_BITMAP) {
            nlohmann::ordered_json palette = nlohmann::ordered_json::array();
            // The count is clamped to 0..256 for the list only; nb_colors below is written as the
            // rectangle states it. Without palette data each entry reads "00000000".
            for (int c = 0; c < std::min(std::max(rect.nb_colors, 0), 256); ++c) {
                char entry[9];
                std::snprintf(entry, sizeof(entry), "%08" PRIX32, PaletteEntry(rect, c));
                palette.push_back(entry);
            }
            // Covers this rectangle alone, whereas SubtitleMD5 runs over the whole event. A bitmap
            // that cannot be read feeds no rows and gets the MD5 of no data.
            Md5 md5;
            ForEachBitmapRow(rect, [&](const uint8_t* row, int bytes) {
                md5.Update(row, static_cast<size_t>(bytes));
            });
            item["x"] = rect.x;
            item["y"] = rect.y;
            item["w"] = rect.w;
            item["h"] = rect.h;
            item["nb_colors"] = rect.nb_colors;
            item["palette"] = palette;
            item["bitmap_md5"] = md5.Final();
            // DVD's forced events are shown also where the user chose no subtitles.
            if ((rect.flags & AV_SUBTITLE_FLAG_FORCED) != 0) {
                item["forced"] = true;
            }
        } else {
            item["text"] = RectText(rect);
        }
        rects.push_back(item);
    }
    const nlohmann::ordered_json line = {
        {"start", event.GetTime()}, {"duration", event.GetDuration()}, {"rects", rects}};
    // Text that is not UTF-8 becomes U+FFFD rather than failing the output.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return std::fwrite(text.data(), 1, text.size(), m_out) == text.size();
}

SubtitlePngWriter::SubtitlePngWriter(const std::string& folder) : m_folder(folder) {
    // Missing parent folders are created too, and an existing folder is accepted. Other failures
    // throw std::filesystem::filesystem_error.
    std::filesystem::create_directories(folder);
}

// Works in stages: measure the usable bitmaps, choose the canvas, paint them through their
// palettes, then encode the canvas and store it as one file.
bool SubtitlePngWriter::Write(const IDataSubtitle& event, int frameWidth, int frameHeight) {
    const AVSubtitle& subtitle = event.GetAVSubtitle();
    // The bounds of the bitmaps, in 64 bits since positions come from the input.
    int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        const AVSubtitleRect& rect = *subtitle.rects[i];
        if (IsUsableBitmap(rect)) {
            left = std::min<int64_t>(left, rect.x);
            top = std::min<int64_t>(top, rect.y);
            right = std::max<int64_t>(right, static_cast<int64_t>(rect.x) + rect.w);
            bottom = std::max<int64_t>(bottom, static_cast<int64_t>(rect.y) + rect.h);
        }
    }
    // Still at its starting value only when no rectangle was usable, since an int position cannot
    // reach it.
    if (left == INT64_MAX) {
        return true;
    }
    // Touching the frame's edge counts as inside. For a bitmap of 500 x 60 at (100, 480), a 720 x
    // 576 frame gives a canvas of that size with the bitmap in place. With an unknown frame size
    // of 0 x 0 the canvas is 500 x 60 and the bitmap starts at its corner.
    const bool insideFrame = frameWidth > 0 && frameHeight > 0 && left >= 0 && top >= 0 &&
                             right <= frameWidth && bottom <= frameHeight;
    if (insideFrame) {
        left = 0;
        top = 0;
        right = frameWidth;
        bottom = frameHeight;
    }
    const int64_t width = right - left;
    const int64_t height = bottom - top;
    // The INT_MAX test comes first so that the casts cannot cut off high bits; libavutil then
    // rejects sizes too large for an image buffer.
    if (width > INT_MAX || height > INT_MAX ||
        av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                            nullptr) < 0) {
        return false;
    }

    Proc::SafeAVFrame frame(av_frame_alloc());
    if (!frame) {
        return false;
    }
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return false;
    }
    // av_frame_get_buffer does not clear its memory. Zero is transparent black, which remains
    // wherever no bitmap is painted.
    for (int y = 0; y < frame->height; ++y) {
        std::memset(frame->data[0] + static_cast<size_t>(y) * frame->linesize[0], 0,
                    static_cast<size_t>(frame->width) * 4);
    }
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        const AVSubtitleRect& rect = *subtitle.rects[i];
        if (!IsUsableBitmap(rect)) {
            continue;
        }
        for (int y = 0; y < rect.h; ++y) {
            const uint8_t* indices = rect.data[0] + static_cast<size_t>(y) * rect.linesize[0];
            // left and top are the canvas origin in event coordinates. They are at most the
            // position of every usable bitmap, so both differences are never negative.
            uint8_t* out = frame->data[0] +
                           static_cast<size_t>(rect.y - top + y) * frame->linesize[0] +
                           static_cast<size_t>(rect.x - left) * 4;
            for (int x = 0; x < rect.w; ++x) {
                const uint32_t argb = PaletteEntry(rect, indices[x]);
                // The palette value is a native 32-bit ARGB number, and shifts pick its parts
                // whatever the byte order: 0xFF102030 is stored as 10 20 30 FF. Pixels are
                // replaced, not blended, so a later rectangle wins where two overlap.
                out[4 * x + 0] = static_cast<uint8_t>(argb >> 16);
                out[4 * x + 1] = static_cast<uint8_t>(argb >> 8);
                out[4 * x + 2] = static_cast<uint8_t>(argb);
                out[4 * x + 3] = static_cast<uint8_t>(argb >> 24);
            }
        }
    }

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_PNG);
    Proc::SafeAVCodecContext context(encoder != nullptr ? avcodec_alloc_context3(encoder)
                                                        : nullptr);
    Proc::SafeAVPacket packet(av_packet_alloc());
    if (!context || !packet) {
        return false;
    }
    context->width = frame->width;
    context->height = frame->height;
    context->pix_fmt = AV_PIX_FMT_RGBA;
    // libavcodec does not open a video encoder without a time base; a single still picture makes
    // no use of the value.
    context->time_base = AVRational{1, 25};
    if (avcodec_open2(context.get(), encoder, nullptr) < 0 ||
        avcodec_send_frame(context.get(), frame.get()) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0) {
        return false;
    }
    char name[40];
    std::snprintf(name, sizeof(name), "%012" PRId64 ".png", std::max<int64_t>(event.GetTime(), 0));
    const std::string path = m_folder + "/" + name;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    const bool written = std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), out) ==
                         static_cast<size_t>(packet->size);
    // fclose comes first so that the file is closed even after a short write. It also reports
    // errors that appear only when buffered data is flushed.
    return std::fclose(out) == 0 && written;
}

}  // namespace Tools
}  // namespace Yoruna
