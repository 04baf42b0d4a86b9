// The decoded video stream that the video factory hands to the host.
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

class StreamDecoderVideo : public StreamDecoderImpl<IDecoderVideo> {
  public:
    // Checks that the parent carries video (media type 1) and builds the stream over it, which
    // takes the decoder. On a mismatch throws DecoderException with the parent's media type and
    // leaves the decoder in `decoder`. Construction failures pass to the caller.
    static intrusive_ptr<IStreamVideo> Create(const intrusive_ptr<IStreamRaw>& parent,
                                              UniquePtr<DecoderInternal<IDecoderVideo>>& decoder);

    long AddRef() const override;
    long GetRefCount() const override;
    long Release() const override;

  protected:
    StreamDecoderVideo(const intrusive_ptr<IStreamRaw>& parent,
                       UniquePtr<DecoderInternal<IDecoderVideo>>& decoder);
    ~StreamDecoderVideo() override;

    // A seek that reaches the end of the data before any picture has failed.
    bool GetSeekResultAtFileEnd() override;
    // A copy of the next picture that covers the gap from `expectedTime`, at most 40 ms of it;
    // right after a seek, the one of the full decode's copies from the start that covers it.
    intrusive_ptr<IDataVideo> DuplicateDataAtBeginStream(
        const intrusive_ptr<const IDataVideo>& data, const avTime& expectedTime) const override;

  private:
    RefCountImpl m_refCount;
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
