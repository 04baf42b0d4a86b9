// The decoded audio stream that the audio factory hands to the host.
//
// Ownership: reference-counted; Create returns the one first reference and the stream deletes
// itself when Release brings the count to 0, deleting its decoder with it. Threading: that of the
// decoder-backed stream (StreamDecoderBaseImpl.h); the count itself is atomic.
#pragma once

#include "Host/CoreInt/RefCount.h"
#include "Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

class StreamDecoderAudio : public StreamDecoderImpl<IDecoderAudio> {
  public:
    // Checks that the parent carries audio (media type 2) and builds the stream over it, which
    // takes the decoder. On a mismatch throws DecoderException with the parent's media type and
    // leaves the decoder in `decoder`. Construction failures pass to the caller.
    static intrusive_ptr<IStreamAudio> Create(const intrusive_ptr<IStreamRaw>& parent,
                                              UniquePtr<DecoderInternal<IDecoderAudio>>& decoder);

    long AddRef() const override;
    long GetRefCount() const override;
    long Release() const override;

  protected:
    StreamDecoderAudio(const intrusive_ptr<IStreamRaw>& parent,
                       UniquePtr<DecoderInternal<IDecoderAudio>>& decoder);
    ~StreamDecoderAudio() override;

    // A seek that reaches the end of the data before any audio succeeded when fewer than two
    // samples lie between the target and the end; false when the duration is unknown.
    bool GetSeekResultAtFileEnd() override;
    // Silence from `expectedTime`, 100 ms of it while the gap is 200 ms or longer, else the whole
    // gap; null when that rounds to no sample (under half a sample period) or when the gap is
    // longer than the largest one that is filled (kLargestGap).
    intrusive_ptr<IDataAudio> DuplicateDataAtBeginStream(
        const intrusive_ptr<const IDataAudio>& data, const avTime& expectedTime) const override;

  private:
    RefCountImpl m_refCount;
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
