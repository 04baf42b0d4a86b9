// The decoded subtitle stream that the subtitle factory hands to the host. Subtitle events keep
// their own times: reading never fills gaps between them.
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

class StreamDecoderSubtitle : public StreamDecoderImpl<IDecoderSubtitle> {
  public:
    // Checks that the parent carries subtitles (media type 4 or 3) and builds the stream over it,
    // which takes the decoder. On a mismatch throws DecoderException with the parent's media type
    // and leaves the decoder in `decoder`. Construction failures pass to the caller.
    static intrusive_ptr<IStreamSubtitle> Create(
        const intrusive_ptr<IStreamRaw>& parent,
        UniquePtr<DecoderInternal<IDecoderSubtitle>>& decoder);

    long AddRef() const override;
    long GetRefCount() const override;
    long Release() const override;

  protected:
    StreamDecoderSubtitle(const intrusive_ptr<IStreamRaw>& parent,
                          UniquePtr<DecoderInternal<IDecoderSubtitle>>& decoder);
    ~StreamDecoderSubtitle() override;

    // A seek that reaches the end of the data before any event has succeeded: nothing is shown.
    bool GetSeekResultAtFileEnd() override;
    // Never called, since subtitle reading fills no gaps; throws std::logic_error.
    intrusive_ptr<IDataSubtitle> DuplicateDataAtBeginStream(
        const intrusive_ptr<const IDataSubtitle>& data, const avTime& expectedTime) const override;

  private:
    RefCountImpl m_refCount;
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
