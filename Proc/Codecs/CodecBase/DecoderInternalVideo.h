// The video decode wrapper between the decoded video stream and the FFmpeg video decoder.
//
// The decoder below it gives pictures that carry only a start time. The wrapper holds one picture
// back until the next one arrives and gives it the gap as its duration, drops the pictures that lie
// wholly before the position of the last Flush (the one that covers it leaves with a start offset),
// ends the output at the stream's duration, and at the end of the input repeats the last picture in
// steps of at most 40 ms until the duration is filled.
//
// Ownership: the wrapper keeps a reference to the picture it holds back; pictures handed out are
// the caller's. Threading: none of its own; the owning stream calls it one call at a time.
#pragma once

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

  private:
    // Hands out the held picture, ended where the picture at `nextTime` starts.
    intrusive_ptr<IDataVideo> HandOutHeld(avTime nextTime, avTime start);
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
