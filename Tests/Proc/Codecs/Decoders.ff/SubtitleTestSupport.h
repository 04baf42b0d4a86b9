// Helpers of the subtitle decoder tests: subtitle events built by hand (for exact palette and
// geometry figures), bitmap subtitle files encoded with libavcodec's dvdsub and dvbsub encoders
// from bitmaps the test draws, PGS files written segment by segment, and a subtitle decoder opened
// on a stream of the host's demuxer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Host/Demuxer/Demuxer.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Test {

// An index bitmap with its palette (native 0xAARRGGBB entries), rows `w` bytes apart.
struct Bitmap {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint32_t> palette;
};

// A bitmap of `w` x `h` filled with index `background`, with a palette of `colors` entries.
Bitmap FilledBitmap(int w, int h, uint8_t background, std::vector<uint32_t> palette);
// Sets the pixels of the box [x0, x1) x [y0, y1) to `index`.
void FillBox(Bitmap& bitmap, int x0, int y0, int x1, int y1, uint8_t index);

// An AVSubtitle whose rectangles, bitmaps and palettes are av_malloc'd as libavcodec's are (so that
// the decoder may replace and free them); freed with avsubtitle_free at the end of its life.
class BuiltSubtitle {
  public:
    BuiltSubtitle() = default;
    ~BuiltSubtitle();
    BuiltSubtitle(const BuiltSubtitle&) = delete;
    BuiltSubtitle& operator=(const BuiltSubtitle&) = delete;

    // Appends a bitmap rectangle: a palette buffer of 1024 bytes holding the bitmap's entries,
    // `nbColors` (default: the palette's size), rows `linesize` bytes apart (default: w).
    AVSubtitleRect& Add(const Bitmap& bitmap, int nbColors = -1, int linesize = -1);

    AVSubtitle& Get() { return m_subtitle; }
    AVSubtitleRect& Rect(unsigned i) { return *m_subtitle.rects[i]; }
    // The first `count` palette entries of rectangle i.
    std::vector<uint32_t> Palette(unsigned i, int count) const;
    // The index bitmap of rectangle i, w bytes per row.
    std::vector<uint8_t> Pixels(unsigned i) const;

  private:
    AVSubtitle m_subtitle{};
};

// The subtitle decoder with its inner state open to the tests.
class TestSubtitleDecoder : public Proc::Codec::DecoderFFMPEGSubtitle {
  public:
    TestSubtitleDecoder() : Proc::Codec::DecoderFFMPEGSubtitle(nullptr) {}

    using Proc::Codec::DecoderFFMPEGSubtitle::m_charset;
    using Proc::Codec::DecoderFFMPEGSubtitle::m_codec;
    using Proc::Codec::DecoderFFMPEGSubtitle::m_codecId;
    using Proc::Codec::DecoderFFMPEGSubtitle::m_dvbHeight;
    using Proc::Codec::DecoderFFMPEGSubtitle::m_dvbWidth;
    using Proc::Codec::DecoderFFMPEGSubtitle::m_options;
    using Proc::Codec::DecoderFFMPEGSubtitle::m_released;
};

// A codec context that is never opened, standing in for the demuxer's, so that the post-processing
// steps see a codec identifier and a frame size. Declare it before the decoder that points to it.
Proc::SafeAVCodecContext FakeCodec(AVCodecID id, int width = 0, int height = 0);

// One bitmap event of an encoded file: shown from `startMs` for `durationMs`.
struct BitmapEvent {
    int64_t startMs = 0;
    uint32_t durationMs = 0;
    Bitmap bitmap;
};

// Encodes `events` with libavcodec's encoder for `codec` (dvd_subtitle or dvb_subtitle) and muxes
// them with `format` (matroska, mpegts) next to a flat grey mpeg2video stream of `videoWidth` x
// `videoHeight` at 5 fps lasting `videoSeconds`. `encoderWidth` x `encoderHeight` is the
// subtitle encoder's frame: for DVB, a size writes a display definition and 0 x 0 writes none.
// Written once per name into the media folder.
std::string MakeBitmapSubtitles(const std::string& name, const std::string& format, AVCodecID codec,
                                int encoderWidth, int encoderHeight, int videoWidth,
                                int videoHeight, int videoSeconds,
                                const std::vector<BitmapEvent>& events);

// One display set of a PGS file: `bitmap` shown from `startMs`, or a clearing set when the bitmap
// is empty.
struct PgsDisplaySet {
    int64_t startMs = 0;
    Bitmap bitmap;
};

// A .sup file of presentation, window, palette, object and end segments for a `width` x `height`
// video.
std::string MakePgsFile(const std::string& name, int width, int height,
                        const std::vector<PgsDisplaySet>& sets);

// An input opened with the host's demuxer and its first subtitle stream, with a decoder not opened
// yet. The decoder is declared last so that it goes before the demuxer whose codec context it
// closes.
struct OpenedSubtitle {
    intrusive_ptr<Host::Demuxer> demuxer;
    intrusive_ptr<Proc::IStreamRaw> stream;
    unsigned index = 0;
    intrusive_ptr<const Conf::IFormatCodecSubtitle> format;
    std::unique_ptr<TestSubtitleDecoder> decoder;

    bool Open();
    AVCodecContext* Codec() const;
};

// Opens `path` (with the demuxer's `options`) and takes the subtitle stream with the lowest index.
OpenedSubtitle LoadSubtitle(const std::string& path,
                            const Host::DemuxerOptions& options = Host::DemuxerOptions());

// Decodes every packet of the stream, then one null packet.
std::vector<intrusive_ptr<IDataSubtitle>> DecodeAll(OpenedSubtitle& subtitle);

// One event as `ffmpeg -f srt` prints it: times in ms and the text.
struct SrtEvent {
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string text;
};
std::vector<SrtEvent> ParseSrt(const std::string& srt);
// `ffmpeg -i path -map 0:s:0 <args> -f srt -`, parsed.
std::vector<SrtEvent> ReferenceSrt(const std::string& path, const std::string& inputArgs = "");

}  // namespace Test
}  // namespace Yoruna
