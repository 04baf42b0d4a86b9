// The FFmpeg video decoder: one compressed packet in, at most one picture out, every picture in
// the one pixel format chosen at open and at the size the codec description states.
//
// Pictures that the codec delivers in that format and size are copied straight into the host's
// picture objects; anything else goes through a libswscale converter, rebuilt whenever the decoded
// geometry or format differs from the one it was built for. The wrapper it derives from gives the
// pictures their durations, holding each picture until the next one has been decoded. A picture
// of a codec without frame threads is therefore written only at the start of the next call, from
// the decoded frame kept until then: by that time the caller has let go of the picture the
// wrapper handed out before, so that one picture fewer is alive at a time (the codec decodes only
// inside the calls, so keeping its frame costs it no new one; frame threads would take new
// pictures meanwhile, and those codecs write their pictures at once). Still images are written at
// once too, as the codec is closed after each.
//
// Times: a picture takes its best-effort timestamp. Where packets carry only decode times (raw
// elementary streams, AVI), libavcodec times a picture with the decode time of the packet that
// completed it, late by the pictures the codec keeps back for reordering; a picture is moved back
// to the decode time of the packet that many packets earlier, so that the pictures start where
// the stream starts and keep the steps of the packets (soft pulldown, empty AVI chunks). A picture
// without a new time follows the last one by the last step between pictures (else one frame); a
// jump is no step, and once the output has run ahead of the stream's own times it follows them
// again. Image streams are decoded without frame threads, since the codec is closed after every
// picture.
//
// Ownership: the decoder owns its converter, its packet copy, its frames and a reference to the
// picture still to be written; the codec context is
// the demuxer's (see DecoderFFMPEG). The decoder is created by the plug-in's video factory and
// owned by one decoded video stream. Threading: none of its own; one call at a time.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "Host/ConfInt/FormatCodec.h"
#include "Host/ConfInt/SampleInfo.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/Codecs/CodecBase/DecoderInternalVideo.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff.h"
#include "Proc/FFWrapper/SafeTypes.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {

// The pixel formats a picture may keep without conversion, in order of preference for the
// best-match search.
extern const std::vector<AVPixelFormat> availableColorFormats;

class DecoderFFMPEGVideo : public virtual DecoderInternalVideo,
                           public virtual DecoderInternalBase<Conf::IFormatCodecVideo>,
                           public virtual DecoderFFMPEG {
  public:
    // The effect factory is neither used nor kept.
    explicit DecoderFFMPEGVideo(const intrusive_ptr<IEffectFactory>& effects);
    ~DecoderFFMPEGVideo() override;

    // Reads the description, repairs a missing time base, opens the codec and chooses the output
    // pixel format. false when the codec cannot be opened.
    bool Open(const intrusive_ptr<const Conf::IFormatCodecVideo>& format) override;
    // Writes the output pixel format into `format`; throws DecoderException when its size is not
    // the size this decoder delivers (the pixel format is written all the same).
    void UpdateFormatCodec(const intrusive_ptr<Conf::IFormatCodecVideo>& format) const override;
    void Flush(long long position) override;
    // Drops the held picture and the converter and closes the codec until the next decode call.
    void ReleaseInternalData() override;
    std::string GetImplId() const override;

    // Frees the converter and closes the codec, keeping the held picture (after each picture of a
    // still image).
    void ReleasePrivateData();

  protected:
    intrusive_ptr<IDataVideo> DecodeInternal(
        const intrusive_ptr<const IDataPacket>& packet) override;

    int m_aspectNum;
    int m_aspectDen;
    int m_width;  // output size, from the description
    int m_height;
    bool m_isImage;
    bool m_firstFrame;  // the next picture is the first after Open or Flush
    // Decoding since Open or Flush began at the stream's first packet: the first picture is the
    // full decode's first one.
    bool m_fromStreamStart;
    bool m_useDecodeTime;  // decode times stand in for presentation times
    // The input's decode times are those of the MPEG system layer (program and transport
    // streams): a picture is shown at the decode time of the packet that makes the codec release
    // it, so the best-effort times are right also where key packets carry no presentation time.
    bool m_systemDecodeTimes;
    avTime m_frameStep;  // the last step between picture times that was no jump
    avTime m_lastStamp;  // the last best-effort timestamp a picture had
    // The decode times of the last packets with data since Open or Flush, oldest first: a
    // picture timed by decode times is shown at the one that many packets before the packet
    // that completed it as the codec keeps pictures back. The steps between them are what an AVI
    // with empty chunks states wrong in its frame rate, and alternate with soft pulldown.
    std::deque<avTime> m_decodeTimes;
    // The smallest step between consecutive ones (0: none yet), for a picture whose completing
    // packet is no longer among them.
    avTime m_decodeStep;
    SafeSwsContext m_scaler;
    Conf::PixFmt m_pixelFormat;
    std::string m_codecId;

    // What m_scaler was built to read.
    int m_scalerWidth;
    int m_scalerHeight;
    AVPixelFormat m_scalerFormat;

    // Writes the pixels of the picture the last call gave without them (a call starts with it).
    // One that cannot be written is dropped from the wrapper; the exception passes.
    void WritePendingPicture();

  private:
    // Sets m_currentTime for a picture with this best-effort timestamp (AV_NOPTS_VALUE: none).
    void TimePicture(avTime timestamp);
    // The step that a picture without a new time follows the last one by: the last step, else one
    // frame at the stream's frame rate, else 40 ms.
    avTime NominalStep() const;
    // Open and Flush: what the packets since the last of them told about their times is gone.
    void ForgetPacketTimes();
    // The pictures the codec keeps back for reordering (0 when it tells none, or more than any
    // codec keeps: a damaged header).
    int ReorderedPictures() const;
    // When a picture timed by decode times is shown, given the decode time of the packet that
    // completed it: the decode time of the packet ReorderedPictures() before that one, else that
    // many steps of decode times (or frames) earlier.
    avTime ShownTime(avTime completing) const;
    // Remembers the decode time of a packet with data.
    void NoteDecodeTime(avTime decodeTime);
    // Keeps the palette of m_packet, or gives m_packet the one kept when the codec has lost it.
    void KeepPalette();
    // The host picture for `frame`, copied, flipped or converted to the output format and size;
    // null when it cannot be written. A picture whose writing waits for the next call takes the
    // frame's references.
    intrusive_ptr<IDataVideo> MakePicture(AVFrame* frame);
    // The converter for pictures like `frame`, built again when the frame's geometry or format
    // differs from the one it was built for; throws SafeSwsContext::Exception.
    void PrepareScaler(const AVFrame& frame);
    // Whether `frame` has the output's format and size: copied (or flipped), not converted.
    bool IsDirect(const AVFrame& frame) const;
    // Gives `picture` (made without planes) its planes holding `frame`, copied, flipped or
    // converted; false when libswscale fails. Throws as the host's factory or the converter does.
    bool WritePicture(IDataVideo& picture, const AVFrame& frame);
    void DropPendingPicture();

    // The last palette a packet carried (AVI and QuickTime give it with the first packet only);
    // after a seek or a release the codec has lost it (a reopened codec) and it goes again with
    // the next packet that has none (m_resendPalette).
    std::vector<uint8_t> m_palette;
    bool m_resendPalette = false;
    SafeAVPacket m_packet;  // the packet being decoded, a reference to the host's
    SafeAVFrame m_frame;    // unreferenced after every call
    // The picture handed to the wrapper without its pixels, and the decoded frame they come from.
    intrusive_ptr<IDataVideo> m_pendingPicture;
    SafeAVFrame m_pendingFrame;
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
