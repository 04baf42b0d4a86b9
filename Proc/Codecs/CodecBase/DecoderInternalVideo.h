// The video decode wrapper between the decoded video stream and the FFmpeg video decoder.
//
// The decoder below it gives pictures that carry only a start time. The wrapper holds one picture
// back until the next one arrives and gives it the gap as its duration, drops the pictures that lie
// wholly before the position of the last Flush (the one that covers it leaves with a start offset),
// ends the output at the stream's duration, and at the end of the input repeats the last picture in
// steps of at most 40 ms until the duration is filled (one copy covers a rest beyond 120 s, so that
// a damaged end years away costs one picture). Without a known duration the last picture
// leaves lasting the last step between pictures (else one frame, else 40 ms), so that no picture is
// lost.
//
// Damaged times: a picture whose time did not advance is dropped. A picture far after the held one
// (a jump of more than four steps) waits for the next: when that one comes back before it, the jump
// was a damaged time and the jumped picture is dropped; otherwise the jump is real and the output
// is the same as without the wait. A picture far before the held one means the held one was ahead
// by a damaged time: it is dropped and the times of the pictures are followed again.
//
// Ownership: the wrapper keeps references to the pictures it holds back; pictures handed out are
// the caller's. Threading: none of its own; the owning stream calls it one call at a time.
#pragma once

#include <deque>

#include "Proc/Codecs/CodecBase/DecoderInternal.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

class DecoderInternalVideo : public virtual DecoderInternal<IDecoderVideo> {
  public:
    DecoderInternalVideo();

    // At most one picture per call, each with its duration set. Null for a packet: more input is
    // needed. Null for a null packet: the output has ended. Exceptions of DecodeInternal pass
    // through and leave the held picture held.
    intrusive_ptr<IDataVideo> Decode(const intrusive_ptr<const IDataPacket>& packet) override;
    ~DecoderInternalVideo() override;

  protected:
    // At most one picture per call, carrying its start time and no duration; a null packet drains.
    // A picture's pixels may be written only by the next call (before it decodes anything): the
    // wrapper hands a picture out only after that call.
    virtual intrusive_ptr<IDataVideo> DecodeInternal(
        const intrusive_ptr<const IDataPacket>& packet) = 0;

  public:
    // Drops the held picture.
    void ReleaseInternalData() override;
    // Drops the held picture; output is wanted from `position` on.
    void Flush(long long position) override;

  protected:
    // The picture that waits for the next one to give its duration.
    intrusive_ptr<IDataVideo> m_heldFrame;
    // One frame at the stream's frame rate, 0 when unknown; set by the decoder at open.
    avTime m_frameDuration;

    // Whether two times `distance` apart are too far apart for pictures `step` apart: more than
    // four steps, a jump that a damaged time (or a real gap) makes.
    static bool IsTimeJump(avTime distance, avTime step);

    // Drops `picture` wherever the wrapper keeps it (a picture whose pixels could not be written
    // after DecodeInternal gave it).
    void Discard(const IDataVideo* picture);

  private:
    // Places the next picture of the codec; returns the picture that leaves, or null.
    intrusive_ptr<IDataVideo> Place(const intrusive_ptr<IDataVideo>& picture);
    // The placing rules for one picture; `mayJump`: a jump far ahead waits for the next picture.
    intrusive_ptr<IDataVideo> Accept(const intrusive_ptr<IDataVideo>& picture, bool mayJump);
    // The end of the input: the held picture fills the rest of the duration.
    intrusive_ptr<IDataVideo> Tail();
    // The length given to a picture that has no next one: the last step, else one frame.
    avTime Step() const;
    // Whether `later` lies so far after `earlier` that a damaged time is suspected.
    bool IsJump(avTime earlier, avTime later) const;
    void Forget();

    intrusive_ptr<IDataVideo> m_jumpFrame;  // far after the held picture, waiting for the next
    // Pictures decoded but not placed yet (one that came after a confirmed jump); placed first.
    std::deque<intrusive_ptr<IDataVideo>> m_waiting;
    avTime m_lastStep;  // between the last two pictures handed out; 0 after Flush
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
