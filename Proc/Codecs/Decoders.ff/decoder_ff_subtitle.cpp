#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/Interfaces/Exceptions.h"
#include "Host/CoreInt/Statistics.h"
#include "Host/CoreInt/TimeMath.h"
#include "Host/MediaTypes/DataFF.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {

// The largest bitmap a subtitle packet may make libavcodec allocate: 8192 x 8192 pixels, more
// than an 8K picture.
const int64_t kMaxBitmapPixels = int64_t{8192} * 8192;

// PGS events rarely say when they end, and DVB page time-outs run long: both are shown this long.
const uint32_t kDisplayMs = 3000;

// Without a display definition libavcodec's DVB decoder places rectangles in this frame.
const int kDvbReferenceWidth = 720;
const int kDvbReferenceHeight = 576;
const int kWeightSteps = 5;     // interpolation weights are whole fifths
const int kReuseDistance = 11;  // a colour nearer than this to an entry reuses it
const int kPaletteEntries = 256;
const int kPaletteBytes = kPaletteEntries * 4;
const int kSizeMask = 0xFFFE;  // sizes and positions even, within 16 bits
const int kNoDistance = 100000;

// The corner scans of the palette vote, in the order that decides ties.
struct CornerScan {
    bool fromLeft;
    bool fromTop;
};
const CornerScan kCornerScans[4] = {{true, true}, {false, true}, {true, false}, {false, false}};

const uint32_t kTransparent = 0x00000000;
const uint32_t kBlack = 0xFF000000;
const uint32_t kGrey = 0xFF8C8C8C;
const uint32_t kWhite = 0xFFFFFFFF;

// A rectangle whose bitmap and palette can be read: both set, a size, and rows at least as long
// as the width.
bool IsUsableBitmap(const AVSubtitleRect* rect) {
    return rect != nullptr && rect->data[0] != nullptr && rect->data[1] != nullptr && rect->w > 0 &&
           rect->h > 0 && rect->linesize[0] >= rect->w;
}

void SetPaletteEntry(AVSubtitleRect* rect, int index, uint32_t colour) {
    if (index >= 0 && index < rect->nb_colors) {
        std::memcpy(rect->data[1] + 4 * static_cast<size_t>(index), &colour, 4);
    }
}

// A product of the input's sizes converted to int without undefined behaviour: rounded toward
// zero, and saturated where it would leave the range.
int TruncToInt(double value) {
    if (!(value > static_cast<double>(INT_MIN))) {
        return INT_MIN;
    }
    if (value >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(value);
}

int MakeEven(int value) {
    return static_cast<int>((static_cast<unsigned>(value) + 1u) & static_cast<unsigned>(kSizeMask));
}

// One source sample position of the resampling: the two neighbours and their weights in fifths.
struct Tap {
    int first;
    int second;
    int firstWeight;
    int secondWeight;
};

Tap MakeTap(int sourceSize, int targetSize, int target) {
    const float position = static_cast<float>(sourceSize) * static_cast<float>(target) /
                           static_cast<float>(targetSize);
    Tap tap;
    tap.first = std::min(static_cast<int>(position), sourceSize - 1);
    tap.second = std::min(tap.first + 1, sourceSize - 1);
    tap.secondWeight = static_cast<int>(
        std::ceil((position - static_cast<float>(tap.first)) * static_cast<float>(kWeightSteps)));
    tap.secondWeight = std::max(0, std::min(tap.secondWeight, kWeightSteps));
    tap.firstWeight = kWeightSteps - tap.secondWeight;
    return tap;
}

// The palette entries of a rectangle, where an index beyond its colours reads as colour 0.
class SourcePalette {
  public:
    explicit SourcePalette(const AVSubtitleRect& rect)
        : m_entries(rect.data[1]),
          m_count(std::min(std::max(rect.nb_colors, 0), kPaletteEntries)) {}

    const uint8_t* operator[](uint8_t index) const {
        static const uint8_t kZero[4] = {0, 0, 0, 0};
        return index < m_count ? m_entries + 4 * static_cast<size_t>(index) : kZero;
    }

  private:
    const uint8_t* m_entries;
    int m_count;
};

// The palette built while resampling: colours in the order of their first use, each new one at
// least the reuse distance away from every earlier one.
//
// A full-HD event has two million pixels and its palette up to 256 entries, so the nearest entry
// is found exactly but cheaply. Each resampled colour keeps the outcome of its last search in a
// cache, so that a colour seen before looks only at the entries added since. A full palette no
// longer changes: it gets, per entry, the other entries by distance, and a search starts at the
// entry of the previous colour and follows nearer entries, since an entry farther than twice the
// current distance from the current entry cannot be nearer to the colour (triangle inequality).
class RebuiltPalette {
  public:
    explicit RebuiltPalette(uint8_t* entries)
        : m_entries(entries), m_cache(static_cast<size_t>(1) << kCacheBits) {}

    int Count() const { return m_count; }

    // The index for colour `c`: the nearest entry (lowest index on ties) when it lies within the
    // reuse distance or the palette is full, else a new entry.
    int IndexOf(const uint8_t c[4]) {
        uint32_t colour;
        std::memcpy(&colour, c, 4);
        Slot& slot = m_cache[(colour * 2654435761u) >> (32 - kCacheBits)];
        if (slot.colour != colour) {
            slot = Slot();
            slot.colour = colour;
        }
        if (slot.searched == m_count) {
            return slot.nearest;
        }
        if (m_count == kPaletteEntries) {
            slot.nearest = SearchFull(c);
        } else {
            // Entries come in index order, so a later one wins only when strictly nearer.
            for (int i = std::max(slot.searched, 0); i < m_count; ++i) {
                const int d = Distance(i, c);
                if (d < slot.distance) {
                    slot.distance = d;
                    slot.nearest = i;
                }
            }
            if (slot.distance >= kReuseDistance) {
                std::memcpy(m_entries + 4 * m_count, c, 4);
                slot.nearest = m_count++;
                slot.distance = 0;
                if (m_count == kPaletteEntries) {
                    SortNeighbours();
                }
            }
        }
        slot.searched = m_count;
        m_previous = slot.nearest;
        return slot.nearest;
    }

  private:
    static constexpr int kCacheBits = 12;

    // The outcome of the search for one colour over the entries below `searched` (-1: not
    // searched yet).
    struct Slot {
        uint32_t colour = 0;
        int searched = -1;
        int nearest = 0;
        int distance = kNoDistance;
    };
    struct Neighbour {
        int distance;
        int index;
    };

    int Distance(int index, const uint8_t* c) const {
        const uint8_t* e = m_entries + 4 * index;
        return std::abs(e[0] - c[0]) + std::abs(e[1] - c[1]) + std::abs(e[2] - c[2]) +
               std::abs(e[3] - c[3]);
    }

    void SortNeighbours() {
        m_neighbours.resize(static_cast<size_t>(kPaletteEntries) * (kPaletteEntries - 1));
        for (int i = 0; i < kPaletteEntries; ++i) {
            Neighbour* row = &m_neighbours[static_cast<size_t>(i) * (kPaletteEntries - 1)];
            Neighbour* out = row;
            for (int j = 0; j < kPaletteEntries; ++j) {
                if (j != i) {
                    *out++ = Neighbour{Distance(j, m_entries + 4 * i), j};
                }
            }
            std::sort(row, out, [](const Neighbour& a, const Neighbour& b) {
                return a.distance < b.distance;
            });
        }
    }

    // The nearest entry of the full palette, lowest index on ties: an entry as near as the
    // current one lies within twice the distance of it, so every candidate is seen.
    int SearchFull(const uint8_t* c) const {
        int best = m_previous;
        int distance = Distance(best, c);
        for (bool moved = true; moved;) {
            moved = false;
            const Neighbour* row = &m_neighbours[static_cast<size_t>(best) * (kPaletteEntries - 1)];
            for (int k = 0; k < kPaletteEntries - 1 && row[k].distance <= 2 * distance; ++k) {
                const int d = Distance(row[k].index, c);
                if (d < distance || (d == distance && row[k].index < best)) {
                    best = row[k].index;
                    distance = d;
                    moved = true;
                    break;
                }
            }
        }
        return best;
    }

    uint8_t* m_entries;
    int m_count = 0;
    int m_previous = 0;  // the entry of the last colour, where a search of the full palette starts
    std::vector<Slot> m_cache;
    // Once the palette is full: per entry, the other entries by ascending distance.
    std::vector<Neighbour> m_neighbours;
};

// Resamples `rect` by (sx, sy) into the frame `frameWidth` x `frameHeight`. The rectangle changes
// only once both new buffers exist. A rectangle that would come out larger than the frame was
// larger than the frame it was drawn for (a damaged display definition: a frame one pixel wide
// makes a 500-pixel rectangle 960,000 pixels wide, gigabytes and seconds of work for a bitmap no
// picture can show): it stays as it is, so the work stays bounded by the frame.
void ResizeRect(AVSubtitleRect& rect, double sx, double sy, int frameWidth, int frameHeight) {
    const int w = rect.w;
    const int h = rect.h;
    const int newWidth = MakeEven(TruncToInt(w * sx));
    const int newHeight = MakeEven(TruncToInt(h * sy));
    if (newWidth > frameWidth || newHeight > frameHeight) {
        return;
    }

    const size_t bitmapSize = static_cast<size_t>(newWidth) * static_cast<size_t>(newHeight);
    SafeAVMemory bitmap(static_cast<uint8_t*>(av_malloc(bitmapSize)));
    if (!bitmap) {
        YORUNA_THROW(Core::MemoryException("Can't allocate memory for encoder", kPaletteBytes));
    }
    SafeAVMemory palette(static_cast<uint8_t*>(av_mallocz(kPaletteBytes)));
    if (!palette) {
        YORUNA_THROW(Core::MemoryException("Can't allocate memory for encoder", kPaletteBytes));
    }

    const uint8_t* source = rect.data[0];
    const size_t sourceStride = static_cast<size_t>(rect.linesize[0]);
    const SourcePalette colours(rect);
    RebuiltPalette rebuilt(palette.get());
    std::vector<Tap> columns(static_cast<size_t>(newWidth));
    for (int xd = 0; xd < newWidth; ++xd) {
        columns[static_cast<size_t>(xd)] = MakeTap(w, newWidth, xd);
    }
    for (int yd = 0; yd < newHeight; ++yd) {
        const Tap row = MakeTap(h, newHeight, yd);
        const uint8_t* top = source + static_cast<size_t>(row.first) * sourceStride;
        const uint8_t* bottom = source + static_cast<size_t>(row.second) * sourceStride;
        uint8_t* out = bitmap.get() + static_cast<size_t>(yd) * static_cast<size_t>(newWidth);
        for (int xd = 0; xd < newWidth; ++xd) {
            const Tap& column = columns[static_cast<size_t>(xd)];
            const uint8_t* p00 = colours[top[column.first]];
            const uint8_t* p01 = colours[top[column.second]];
            const uint8_t* p10 = colours[bottom[column.first]];
            const uint8_t* p11 = colours[bottom[column.second]];
            uint8_t c[4];
            for (int k = 0; k < 4; ++k) {
                const int upper =
                    (p00[k] * column.firstWeight + p01[k] * column.secondWeight) / kWeightSteps;
                const int lower =
                    (p10[k] * column.firstWeight + p11[k] * column.secondWeight) / kWeightSteps;
                c[k] = static_cast<uint8_t>((upper * row.firstWeight + lower * row.secondWeight) /
                                            kWeightSteps);
            }
            out[xd] = static_cast<uint8_t>(rebuilt.IndexOf(c));
        }
    }

    const int x = MakeEven(TruncToInt(rect.x * sx));
    const int y = MakeEven(TruncToInt(rect.y * sy));
    rect.x = std::min(x, frameWidth - newWidth);
    rect.y = std::min(y, frameHeight - newHeight);
    rect.w = newWidth;
    rect.h = newHeight;
    av_free(rect.data[0]);
    av_free(rect.data[1]);
    rect.nb_colors = rebuilt.Count();
    rect.data[0] = bitmap.release();
    rect.data[1] = palette.release();
    rect.linesize[0] = newWidth;
}

}  // namespace

void detectColors(AVSubtitleRect* rect, int* colors, int& count, bool fromLeft, bool fromTop) {
    count = 0;
    if (rect == nullptr || rect->nb_colors != 4) {
        return;
    }
    std::fill(colors, colors + 4, 0);
    if (rect->data[0] == nullptr || rect->w <= 0 || rect->h <= 0 || rect->linesize[0] < rect->w) {
        return;
    }
    const size_t stride = static_cast<size_t>(rect->linesize[0]);
    for (int r = 0; r < rect->h; ++r) {
        const int row = fromTop ? r : rect->h - 1 - r;
        const uint8_t* pixels = rect->data[0] + static_cast<size_t>(row) * stride;
        for (int c = 0; c < rect->w; ++c) {
            const int value = pixels[fromLeft ? c : rect->w - 1 - c];
            if (std::find(colors, colors + count, value) == colors + count) {
                colors[count++] = value;
                if (count == 4) {
                    return;
                }
            }
        }
    }
}

void CapDisplayTime(AVSubtitle& subtitle, uint32_t limitMs) {
    // In 64 bits, so that an end far beyond the start is capped too.
    const int64_t start = subtitle.start_display_time;
    const int64_t shown = static_cast<int64_t>(subtitle.end_display_time) - start;
    if (shown > static_cast<int64_t>(limitMs)) {
        subtitle.end_display_time =
            static_cast<uint32_t>(std::min<int64_t>(start + limitMs, UINT32_MAX));
    }
}

DecoderFFMPEGSubtitle::DecoderFFMPEGSubtitle(const intrusive_ptr<IEffectFactory>& /*effects*/)
    : m_dvbWidth(0), m_dvbHeight(0), m_packet(av_packet_alloc()) {}

DecoderFFMPEGSubtitle::~DecoderFFMPEGSubtitle() {}

bool DecoderFFMPEGSubtitle::Open(const intrusive_ptr<const Conf::IFormatCodecSubtitle>& format) {
    if (!format) {
        YORUNA_THROW(FilterException() << TagDescription("Input codec format is null"));
    }
    const Core::Property& properties = format->m_properties;
    const std::string& charsetKey = Conf::IFormatCodecSubtitle::TAG_CHARSET_ENCODING;
    // A description without a charset is one whose text needs no conversion.
    m_charset =
        properties.ChildExists(charsetKey) ? properties[charsetKey].GetString() : std::string();
    m_codecId = properties[Conf::IFormatCodec::TAG_CODEC_ID].GetString();

    const intrusive_ptr<const Conf::IFormatCodecSubtitle> held(format);
    if (!DecoderFFMPEG::Open(held)) {
        return false;
    }
    LimitBitmapSize();

    const std::string& widthKey = Conf::IFormatCodecSubtitle::TAG_DVB_WIDTH;
    const std::string& heightKey = Conf::IFormatCodecSubtitle::TAG_DVB_HEIGHT;
    if (m_codec->codec_id == AV_CODEC_ID_DVB_SUBTITLE && properties.ChildExists(widthKey) &&
        properties.ChildExists(heightKey)) {
        m_dvbWidth = static_cast<int>(properties[widthKey].GetInt64());
        m_dvbHeight = static_cast<int>(properties[heightKey].GetInt64());
    }
    return true;
}

void DecoderFFMPEGSubtitle::UpdateFormatCodec(
    const intrusive_ptr<Conf::IFormatCodecSubtitle>& /*format*/) const {}

void DecoderFFMPEGSubtitle::Flush(long long position) {
    DecoderInternal<IDecoderSubtitle>::Flush(position);
    DecoderFFMPEG::Flush(position);
    m_drained = false;
}

void DecoderFFMPEGSubtitle::ReleaseInternalData() {
    DecoderFFMPEG::ReleaseInternalData();
}

std::string DecoderFFMPEGSubtitle::GetImplId() const {
    return Core::ExtractClassName("GetImplId") + " " + m_codecId;
}

void DecoderFFMPEGSubtitle::ReopenDecoderIfNeeded() {
    // libavcodec consumed the charset entry at the last open.
    if (m_released && m_codec != nullptr) {
        AddCharsetOption(m_charset);
    }
    DecoderFFMPEG::ReopenDecoderIfNeeded();
    LimitBitmapSize();
}

void DecoderFFMPEGSubtitle::LimitBitmapSize() {
    // libavcodec allocates a bitmap subtitle's regions and objects at the size a packet states
    // (DVB: up to 65535 x 65535), checked only against max_pixels: a damaged 600-byte packet
    // made it allocate 2 GB. No picture a subtitle is shown over is larger than this.
    if (m_codec != nullptr) {
        m_codec->max_pixels = std::min<int64_t>(m_codec->max_pixels, kMaxBitmapPixels);
    }
}

intrusive_ptr<IDataSubtitle> DecoderFFMPEGSubtitle::Decode(
    const intrusive_ptr<const IDataPacket>& packet) {
    ReopenDecoderIfNeeded();
    if (m_codec == nullptr) {
        return nullptr;
    }
    if (!m_packet) {
        m_packet.reset(av_packet_alloc());
    }
    if (!m_packet) {
        return nullptr;
    }
    av_packet_unref(m_packet.get());
    if (!packet) {
        // Closed captions and teletext hold the event on screen until a later packet ends it;
        // at the end of the data one empty packet gives it out, as ffmpeg drains them (the
        // caption decoder gives the same event again at every further one). Other decoders hold
        // nothing.
        if (m_drained || m_codec->codec == nullptr ||
            (m_codec->codec->capabilities & AV_CODEC_CAP_DELAY) == 0) {
            return nullptr;
        }
        m_drained = true;
    } else {
        const AVPacket* source = packet->GetAVPacket();
        // The reference keeps the packet's duration (the end of a text event) and its side data.
        if (source == nullptr || av_packet_ref(m_packet.get(), source) < 0) {
            return nullptr;
        }
        // An empty packet would ask a delaying decoder to drain; there is nothing in it to decode.
        if (m_packet->data == nullptr || m_packet->size <= 0) {
            av_packet_unref(m_packet.get());
            return nullptr;
        }
    }

    AVSubtitle subtitle{};
    int gotSubtitle = 0;
    SafeAVSubtitle owner(&subtitle);
    const int result = avcodec_decode_subtitle2(m_codec, &subtitle, &gotSubtitle, m_packet.get());
    av_packet_unref(m_packet.get());
    if (result < 0 || gotSubtitle == 0) {
        return nullptr;
    }
    if (subtitle.pts == AV_NOPTS_VALUE && packet) {
        subtitle.pts = packet->GetTime();
    }

    if (m_codec->codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE) {
        subtitle.end_display_time = kDisplayMs;
    }
    AdaptPalette(subtitle);
    if (m_codec->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
        CapDisplayTime(subtitle, kDisplayMs);
        ResizeDVBSubtitle(subtitle);
    }
    // The host object frees the event from here on, also when its creation fails.
    owner.release();
    intrusive_ptr<IDataSubtitle> event = DataSubtitleFF::Create(subtitle);
    if (!event) {
        return event;
    }
    // After a seek the input goes on from a key packet before the target. An event that is over
    // by then shows nothing from the target on; one that is still on screen keeps its own start,
    // the part before the target being its start offset. An event without a known end (none or
    // a negative length) may last until the next one and is kept.
    const avTime start = event->GetTime();
    const avTime length = event->GetDuration();
    if (start != AV_NOPTS_VALUE && start < m_startPosition && length > 0) {
        if (Time::SaturatingAdd(start, length) <= m_startPosition) {
            return nullptr;
        }
        event->SetStartOffset(Time::SaturatingSub(m_startPosition, start));
    }
    return event;
}

void DecoderFFMPEGSubtitle::AdaptPalette(AVSubtitle& subtitle) {
    if (m_codec == nullptr || m_codec->codec_id != AV_CODEC_ID_DVD_SUBTITLE) {
        return;
    }
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        AVSubtitleRect* rect = subtitle.rects[i];
        if (!IsUsableBitmap(rect) || rect->nb_colors != 4) {
            continue;
        }
        int lists[4][4];
        int counts[4];
        for (int j = 0; j < 4; ++j) {
            detectColors(rect, lists[j], counts[j], kCornerScans[j].fromLeft,
                         kCornerScans[j].fromTop);
        }
        // The order most scans agree on; a later scan leads only with a strictly higher score.
        int winner = 0;
        int winnerScore = 0;
        for (int j = 0; j < 4; ++j) {
            int score = 0;
            for (int k = 0; k < 4; ++k) {
                score += std::equal(lists[j], lists[j] + 4, lists[k]) ? 1 : 0;
            }
            if (score > winnerScore) {
                winner = j;
                winnerScore = score;
            }
        }
        const int* order = lists[winner];
        switch (counts[winner]) {
            case 2:
                SetPaletteEntry(rect, order[0], kTransparent);
                SetPaletteEntry(rect, order[1], kWhite);
                break;
            case 3:
                SetPaletteEntry(rect, order[0], kTransparent);
                SetPaletteEntry(rect, order[1], kBlack);
                SetPaletteEntry(rect, order[2], kWhite);
                break;
            case 4:
                SetPaletteEntry(rect, order[0], kTransparent);
                SetPaletteEntry(rect, order[1], kBlack);
                SetPaletteEntry(rect, order[2], kGrey);
                SetPaletteEntry(rect, order[3], kWhite);
                break;
            default:
                break;
        }
    }
}

void DecoderFFMPEGSubtitle::ResizeDVBSubtitle(AVSubtitle& subtitle) {
    if (m_dvbWidth == 0 || m_dvbHeight == 0 || subtitle.num_rects == 0 ||
        subtitle.rects == nullptr) {
        return;
    }
    // libavcodec sets the codec's size from the stream's display definition; without one the
    // rectangles lie in the DVB reference frame.
    int sourceWidth = kDvbReferenceWidth;
    int sourceHeight = kDvbReferenceHeight;
    if (m_codec != nullptr && m_codec->width > 0 && m_codec->height > 0) {
        sourceWidth = m_codec->width;
        sourceHeight = m_codec->height;
    }
    if (av_image_check_size(static_cast<unsigned>(m_dvbWidth), static_cast<unsigned>(m_dvbHeight),
                            0, nullptr) < 0 ||
        av_image_check_size(static_cast<unsigned>(sourceWidth), static_cast<unsigned>(sourceHeight),
                            0, nullptr) < 0) {
        return;
    }
    if (sourceWidth == m_dvbWidth && sourceHeight == m_dvbHeight) {
        return;
    }
    const double sx = static_cast<double>(m_dvbWidth) / sourceWidth;
    const double sy = static_cast<double>(m_dvbHeight) / sourceHeight;
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        AVSubtitleRect* rect = subtitle.rects[i];
        if (IsUsableBitmap(rect)) {
            ResizeRect(*rect, sx, sy, m_dvbWidth, m_dvbHeight);
        }
    }
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
