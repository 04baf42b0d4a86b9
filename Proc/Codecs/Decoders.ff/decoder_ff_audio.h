// The FFmpeg audio decoder: one compressed packet in, at most one block of samples out, on a
// timeline without holes.
//
// Decoded samples collect in one FIFO per plane (FIFO 0 alone for packed formats). Each block's
// start follows from the audio handed out before it, not from packet times: those only detect a
// loss of step, which inserts silence (a packet late by more than 0.5 s) or drops packets (one
// early by more than 0.5 s, or late by more than 120 s). Blocks are cut at the flush position and
// at the stream's duration, hold at most 10 s, and pass through the host's resampler, which gives
// them the format of the stream's description. After the last packet the codec is drained once
// and the stream is padded with silence up to its duration, unless that lies more than 120 s away
// (a damaged time, whose silence would never end).
//
// Ownership: the decoder owns its FIFOs, its packet copy, its frame and one reference to the
// host's resampler; the codec context is the demuxer's (see DecoderFFMPEG). It is created by the
// plug-in's audio factory and owned by one decoded audio stream. Threading: none of its own; one
// call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Host/ConfInt/FormatCodec.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/Codecs/CodecBase/DecoderInternal.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff.h"
#include "Proc/FFWrapper/SafeTypes.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {

class DecoderFFMPEGAudio : public virtual DecoderInternal<IDecoderAudio>,
                           public virtual DecoderFFMPEG {
  public:
    // Takes a resampler from `effects`; throws DecoderException ("Can't create resample object.")
    // when there is none or it is not an IResample.
    explicit DecoderFFMPEGAudio(const intrusive_ptr<IEffectFactory>& effects);
    ~DecoderFFMPEGAudio() override;

    // Null packet: the rest of the codec's audio, then end-of-stream silence, one block per call.
    intrusive_ptr<IDataAudio> Decode(const intrusive_ptr<const IDataPacket>& packet) override;
    // Opens the codec and settles format, rate, channels and layout (a default layout for 1 to 8
    // channels when the codec names none). false when the stream cannot be decoded.
    bool Open(const intrusive_ptr<const Conf::IFormatCodecAudio>& format) override;
    // Tells the resampler to produce what `format` describes; writes nothing into it.
    void UpdateFormatCodec(const intrusive_ptr<Conf::IFormatCodecAudio>& format) const override;
    void Flush(long long position) override;
    // Drops the FIFOs and the resampler's delay and closes the codec until the next decode call.
    void ReleaseInternalData() override;
    std::string GetImplId() const override;

    // One block of what the drained codec still holds, else of silence up to the duration;
    // null when the output has reached the duration (or it is unknown). Not resampled yet.
    intrusive_ptr<IDataAudio> DecodeEndOfStream();

  protected:
    int m_sampleRate;
    int m_channels;
    uint64_t m_channelLayout;  // AV_CH_* mask
    int m_bytesPerSample;      // of one FIFO sample: one channel if planar, all channels if packed
    AVSampleFormat m_sampleFormat;
    intrusive_ptr<IResample> m_resample;
    bool m_syncLost;         // packets before the output position are being dropped
    int64_t m_bytesWritten;  // per FIFO, since m_currentTime was last set
    // One FIFO per plane, eight when made; empty when not made. Freed from the last to the first.
    std::vector<std::unique_ptr<SafeFifoBuffer>> m_fifo;
    std::string m_codecId;

    // The send/receive calls; the decoder's own adapter unless a test scripts the codec.
    DecodeAdapter* m_adapter;

  private:
    // Where the next block starts: m_currentTime moved by the bytes handed out since.
    avTime OutputPosition() const;
    // A packet or frame time that the container and the conversion to microseconds rounded,
    // moved to the boundary of the codec's frames it stands for; other times as they are.
    // `firstFrame`: the time of the frame decoded from the stream's first packet. See the
    // definition. `frameSamples`: the decoded frame's samples (0 before decoding).
    avTime OnFrameGrid(avTime time, bool firstFrame, int frameSamples) const;
    // The time of the first frame after a seek: the packet anchor moved by the codec delay where
    // the codec dropped it again, else OnFrameGrid(time).
    avTime AfterCodecDelay(avTime time, int frameSamples) const;
    // The samples that every packet's decoded length is a multiple of; 0 when unknown.
    int GridSamples(int frameSamples) const;
    // The samples from the start of the stream's first packet to its first decoded sample.
    int LeadSamples(int grid) const;
    // FIFOs in use for the current format; throws for a planar format over eight channels.
    int PlaneCount() const;
    int64_t LargestBlockSamples() const;
    void MakeFifos();
    void EmptyFifos();
    void DestroyFifos();
    int64_t FifoBytes() const;
    // Removes up to `bytes` from the front of every FIFO in use.
    void DrainFifos(int64_t bytes);
    // Appends `bytes` of the format's silence to every FIFO in use.
    void WriteSilence(int64_t bytes);
    // Sends the packet copy (null: the end of the stream) and appends every frame it yields.
    void DecodeIntoFifos(const AVPacket* packet);
    void AppendFrame(const AVFrame* frame);
    // Takes a frame's new format; false when the frame cannot be described and is dropped.
    bool ChangeFormat(const AVFrame* frame);
    // The next block from the FIFOs (cut at the start position and the duration), or null.
    intrusive_ptr<IDataAudio> FormBlock();

    SafeAVPacket m_packet;  // the packet being decoded, a reference to the host's
    SafeAVFrame m_frame;    // unreferenced after every frame
    bool m_mayReanchor;     // the first frame's time may still move the packet anchor
    // The samples that the packets since the anchor mark for skipping at the start, as time: the
    // first frame's time lies that much later (an edit list that starts 0.7 s into the audio).
    avTime m_markedSkip;
    bool m_drained;      // the end of the stream was sent to the codec
    int64_t m_gapBytes;  // silence of this call still at the front of the FIFOs
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
