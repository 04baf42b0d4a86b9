#include "Proc/Codecs/CodecBase/StreamDecoderVideo.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {
// Longest stretch one repeated picture covers; a longer gap takes several copies.
const avTime kMaxFillDuration = 40000;
}  // namespace

intrusive_ptr<IStreamVideo> StreamDecoderVideo::Create(
    const intrusive_ptr<IStreamRaw>& parent, UniquePtr<DecoderInternal<IDecoderVideo>>& decoder) {
    // A null parent is refused by the stream base, before the decoder is taken.
    if (parent && parent->GetMediaType() != MEDIA_TYPE_VIDEO) {
        YORUNA_THROW(DecoderException()
                     << TagDescription(
                            "Media type of input stream is incompatible with video decoder.")
                     << TagMediaType(parent->GetMediaType()));
    }
    return intrusive_ptr<IStreamVideo>(new StreamDecoderVideo(parent, decoder));
}

StreamDecoderVideo::StreamDecoderVideo(const intrusive_ptr<IStreamRaw>& parent,
                                       UniquePtr<DecoderInternal<IDecoderVideo>>& decoder)
    : StreamDecoderImpl<IDecoderVideo>(parent, decoder, true), m_refCount() {}

StreamDecoderVideo::~StreamDecoderVideo() {}

long StreamDecoderVideo::AddRef() const {
    return m_refCount.AddRefImpl();
}

long StreamDecoderVideo::GetRefCount() const {
    return m_refCount.GetRefCountImpl();
}

long StreamDecoderVideo::Release() const {
    const long count = m_refCount.ReleaseImpl();
    if (count == 0) {
        delete this;
    }
    return count;
}

bool StreamDecoderVideo::GetSeekResultAtFileEnd() {
    return false;
}

intrusive_ptr<IDataVideo> StreamDecoderVideo::DuplicateDataAtBeginStream(
    const intrusive_ptr<const IDataVideo>& data, const avTime& expectedTime) const {
    const avTime gap = Time::SaturatingSub(data->GetTime(), expectedTime);
    const intrusive_ptr<IDataVideo> copy = data->Clone(false);
    copy->SetTime(expectedTime);
    // A gap beyond the largest one (a first picture years after the start) takes one copy: 40 ms
    // copies would never end.
    copy->SetDuration(gap <= kMaxFillDuration || gap > kLargestGap ? gap : kMaxFillDuration);
    return copy;
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
