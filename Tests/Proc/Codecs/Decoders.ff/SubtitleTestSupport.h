// Helpers of the subtitle decoder tests: subtitle events built by hand (for exact palette and
// geometry figures) and a subtitle decoder opened on a stream of the host's demuxer. The media
// they decode come from Tests/Support/SubtitleMedia.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Host/Demuxer/Demuxer.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"
#include "Proc/FFWrapper/SafeTypes.h"
#include "Tests/Support/SubtitleMedia.h"

namespace Yoruna {
namespace Test {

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

}  // namespace Test
}  // namespace Yoruna
