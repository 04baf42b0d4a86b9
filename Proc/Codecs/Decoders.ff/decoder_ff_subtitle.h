// The FFmpeg subtitle decoder: one compressed packet in, at most one subtitle event out, with no
// output held between calls.
//
// Around libavcodec it does four things. It keeps the character encoding of text subtitles across
// a release and reopen (libavcodec consumes the option at every open). It fixes the display time
// of PGS events (libavcodec leaves most of them open-ended) and caps that of DVB events at 3 s. It
// replaces the palette of four-colour DVD bitmaps with a fixed transparent, black, grey and white
// scheme chosen by scanning the bitmap from its corners, since DVD palettes are often missing or
// wrong. And it rescales DVB bitmaps from the frame that libavcodec placed them in to the frame
// size of the description, so that they cover the picture they are shown over.
//
// Ownership: the decoder owns its packet reference; each decoded event, with every rectangle,
// bitmap, palette and text, is handed over whole to the host's subtitle object. The codec context
// is the demuxer's (see DecoderFFMPEG). Created by the plug-in's subtitle factory and owned by one
// decoded subtitle stream. Threading: none of its own; one call at a time.
#pragma once

#include <string>

#include "Host/ConfInt/FormatCodec.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/Codecs/CodecBase/DecoderInternal.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

// Scans the index bitmap of a four-colour rectangle in one corner order and lists its distinct
// indices in the order first met, at most four. `colors` gets four entries, zero beyond the
// `count` found. Rows run from the top when `fromTop`, columns from the left when `fromLeft`. A
// rectangle of another colour count leaves `colors` as it was and gives count 0; an unusable
// bitmap (null, empty, or rows shorter than its width) gives four zeros and count 0.
void detectColors(AVSubtitleRect* rect, int* colors, int& count, bool fromLeft, bool fromTop);

// Ends the event at most `limitMs` after its start. The difference is taken in 64 bits and the end
// clamped to the 32-bit field; an end before the start stays as it is.
void CapDisplayTime(AVSubtitle& subtitle, uint32_t limitMs);

class DecoderFFMPEGSubtitle : public virtual DecoderInternal<IDecoderSubtitle>,
                              public virtual DecoderFFMPEG {
  public:
    // The effect factory is neither used nor kept.
    explicit DecoderFFMPEGSubtitle(const intrusive_ptr<IEffectFactory>& effects);
    ~DecoderFFMPEGSubtitle() override;

    // One event for the packet, or null: nothing completed, a decode error, an event that ended
    // at or before the start position (the last Flush), or a null packet. The first null packet
    // after a Flush drains a codec that holds events back (AV_CODEC_CAP_DELAY: closed captions,
    // teletext), as ffmpeg does at the end of the data; other codecs are never drained. An event
    // that spans the start position keeps its start, with the part before the position as its start
    // offset. A released codec is reopened first, also for a null packet. Throws
    // Core::MemoryException when a DVB rescale runs out of memory.
    intrusive_ptr<IDataSubtitle> Decode(const intrusive_ptr<const IDataPacket>& packet) override;

    // Keeps the charset, the codec identifier and, for DVB, the frame size of the description,
    // then opens the codec. Throws FilterException for a null description.
    bool Open(const intrusive_ptr<const Conf::IFormatCodecSubtitle>& format) override;
    // The decoded description is the compressed one: nothing to write.
    void UpdateFormatCodec(const intrusive_ptr<Conf::IFormatCodecSubtitle>& format) const override;
    void Flush(long long position) override;
    void ReleaseInternalData() override;
    std::string GetImplId() const override;
    // The base reopen, with the charset added to the options again.
    void ReopenDecoderIfNeeded() override;
    // Bounds the bitmaps libavcodec makes for a packet (the codec's max_pixels).
    void LimitBitmapSize();

    // DVD only: for every usable four-colour rectangle, the corner scans vote on the order of its
    // indices, and the palette entries of that order become transparent, black, (grey,) white.
    // Only palette entries below nb_colors change; bitmaps, sizes and times stay.
    void AdaptPalette(AVSubtitle& subtitle);
    // Rescales every usable rectangle from the frame libavcodec placed it in (the codec's width x
    // height when both are set, else 720 x 576) to m_dvbWidth x m_dvbHeight: even sizes and
    // positions, bilinear resampling in fifths, a palette rebuilt from the resampled colours, and
    // the rectangle moved back inside the frame; a rectangle that would come out larger than the
    // frame stays as it is. Does nothing without a target frame or when the frames agree. Throws
    // Core::MemoryException ("Can't allocate memory for encoder", block size 1024); the rectangle
    // in hand then stays as it was and those before it stay rescaled.
    void ResizeDVBSubtitle(AVSubtitle& subtitle);

  protected:
    std::string m_codecId;
    std::string m_charset;  // kept for a reopen; empty or native adds no option
    int m_dvbWidth;         // DVB target frame; 0 in either: no rescaling
    int m_dvbHeight;

  private:
    SafeAVPacket m_packet;   // the packet being decoded, a reference to the host's
    bool m_drained = false;  // a delaying codec was drained since the last Flush
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
