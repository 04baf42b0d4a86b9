// The one place where the decoders speak libavcodec's send/receive protocol. For video it keeps the
// older one-call contract on which the video decoder is built: one packet in, at most one picture
// out, with the end of the stream signalled by an empty packet. For audio it sends each packet
// once and hands on every frame the packet yields, as the older piece-by-piece loop over a packet
// did.
//
// Ownership: the adapter owns the packets it keeps (refused by the codec and waiting to be sent).
// It does not own the codec context or the frame handed to it. Threading: none of its own; it is
// used by the one decoder that owns it, one call at a time.
//
// The four libavcodec calls it makes are virtual, so that a scripted codec can stand in for a real
// one: no codec of libavcodec refuses input under the one-picture-per-call pattern except in rare
// streams, and the refusal path must still keep every packet.
#pragma once

#include <deque>
#include <functional>

#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

class DecodeAdapter {
  public:
    DecodeAdapter();
    virtual ~DecodeAdapter();
    DecodeAdapter(const DecodeAdapter&) = delete;
    DecodeAdapter& operator=(const DecodeAdapter&) = delete;

    // Hands `packet` to `codec` and takes back at most one picture into `frame` (which must be
    // unreferenced). A null packet, or one without data, drains: the first drain call ends the
    // stream, later ones only take pictures. A packet that the codec cannot take yet is kept and
    // sent before anything else at the next call. A codec that is busy (it refuses input, or has
    // had its end, and has no picture yet, while its worker threads decode) is waited for, a
    // second at most, so that kept packets do not pile up and a drain gives every picture.
    // Returns 1 when `frame` holds a picture, 0 when none came out (also when the drained codec is
    // empty), and a negative AVERROR when this call's packet or picture failed to decode; the
    // adapter stays usable after an error.
    int DecodeVideo(AVCodecContext* codec, AVFrame* frame, const AVPacket* packet);

    // Hands `packet` to `codec` once and passes every frame the codec then gives out to `onFrame`,
    // unreferencing `frame` after each (also when `onFrame` throws). A null packet, or one without
    // data, drains: the end of the stream is sent once, later drain calls only take frames.
    // Returns the number of frames handed on, or a negative AVERROR when the codec refused the
    // packet or failed to decode it; frames handed on before an error stay with the caller.
    int DecodeAudio(AVCodecContext* codec, AVFrame* frame, const AVPacket* packet,
                    const std::function<void(AVFrame*)>& onFrame);

    // Forgets the kept packets and the drain state. Called whenever the codec is flushed, closed
    // or (re)opened, since libavcodec forgets its own state then too.
    void Reset();

    // Packets waiting to be sent (for tests and diagnostics).
    size_t PendingPackets() const { return m_pending.size(); }
    bool IsDraining() const { return m_draining; }

  protected:
    // libavcodec's calls: avcodec_is_open (false for a null codec), avcodec_send_packet,
    // avcodec_receive_frame and avcodec_flush_buffers.
    virtual bool IsOpen(AVCodecContext* codec) const;
    virtual int SendPacket(AVCodecContext* codec, const AVPacket* packet);
    virtual int ReceiveFrame(AVCodecContext* codec, AVFrame* frame);
    virtual void FlushCodec(AVCodecContext* codec);
    // Waits a moment for a busy codec's worker threads; `round` counts the waits of this call.
    virtual void Pause(int round);

  private:
    // Sends the kept packets in order until the codec refuses one. Returns false when packets
    // remain kept.
    bool SendPending(AVCodecContext* codec);
    // Sends `packet` after the kept ones, or keeps it when the codec cannot take it yet. Returns
    // a negative AVERROR when the codec fails it or it cannot be kept.
    int Queue(AVCodecContext* codec, const AVPacket* packet);
    // Takes every frame the codec holds, as DecodeAudio hands them on.
    int ReceiveAll(AVCodecContext* codec, AVFrame* frame,
                   const std::function<void(AVFrame*)>& onFrame);
    // Keeps a reference to `packet` for a later send. Returns a negative AVERROR when it cannot.
    int Keep(const AVPacket* packet);

    std::deque<SafeAVPacket> m_pending;
    bool m_draining;  // the end of the stream was sent
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
