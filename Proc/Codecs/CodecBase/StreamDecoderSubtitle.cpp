/*
 * Fits the shared decoder-backed stream to subtitles. Create checks the parent's media type before
 * construction, and the base class receives both parent and decoder. The overrides then supply the
 * reference count and the subtitle answers for seeking and gap filling.
 */
#include "Proc/Codecs/CodecBase/StreamDecoderSubtitle.h"

#include <stdexcept>

namespace Yoruna {
namespace Proc {
namespace Codec {

intrusive_ptr<IStreamSubtitle> StreamDecoderSubtitle::Create(
    const intrusive_ptr<IStreamRaw>& parent,
    UniquePtr<DecoderInternal<IDecoderSubtitle>>& decoder) {
    // A null parent is refused by the stream base, before the decoder is taken. Bitmap and text
    // subtitles are both accepted; each comparison asks the parent anew.
    if (parent && parent->GetMediaType() != MEDIA_TYPE_SUBTITLE &&
        parent->GetMediaType() != MEDIA_TYPE_TEXT_SUBTITLE) {
        // A video parent (type 1) differs from both 4 and 3, so it ends up here.
        YORUNA_THROW(DecoderException()
                     << TagDescription(
                            "Media type of input stream is incompatible with subtitle decoder.")
                     << TagMediaType(parent->GetMediaType()));
    }
    return intrusive_ptr<IStreamSubtitle>(new StreamDecoderSubtitle(parent, decoder));
}

// The video stream passes true here and fills gaps with copies; subtitles pass false and leave
// them empty.
StreamDecoderSubtitle::StreamDecoderSubtitle(const intrusive_ptr<IStreamRaw>& parent,
                                             UniquePtr<DecoderInternal<IDecoderSubtitle>>& decoder)
    : StreamDecoderImpl<IDecoderSubtitle>(parent, decoder, false), m_refCount() {}

StreamDecoderSubtitle::~StreamDecoderSubtitle() {}

long StreamDecoderSubtitle::AddRef() const {
    return m_refCount.AddRefImpl();
}

long StreamDecoderSubtitle::GetRefCount() const {
    return m_refCount.GetRefCountImpl();
}

long StreamDecoderSubtitle::Release() const {
    // The result stays in a local because m_refCount is gone once `delete this` has run.
    const long count = m_refCount.ReleaseImpl();
    if (count == 0) {
        delete this;
    }
    return count;
}

// A seek past the last subtitle therefore succeeds, where the video stream returns false.
bool StreamDecoderSubtitle::GetSeekResultAtFileEnd() {
    return true;
}

intrusive_ptr<IDataSubtitle> StreamDecoderSubtitle::DuplicateDataAtBeginStream(
    const intrusive_ptr<const IDataSubtitle>& /*data*/, const avTime& /*expectedTime*/) const {
    YORUNA_THROW_STD(std::logic_error("This method should not be called"));
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
