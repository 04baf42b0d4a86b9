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
    const avTime first = data->GetTime();
    avTime start = expectedTime;
    if (m_nextTime == AV_NOPTS_VALUE && expectedTime > 0) {
        // The first item after a seek into the time before the first picture (an empty edit,
        // video starting after the audio): the full decode fills that time from the timeline's
        // start in 40 ms copies, so the copy wanted is the one covering the target, its part
        // before the target the start offset.
        start = first > kLargestGap ? 0 : expectedTime - expectedTime % kMaxFillDuration;
    }
    const avTime gap = Time::SaturatingSub(first, start);
    const intrusive_ptr<IDataVideo> copy = data->Clone(false);
    copy->SetTime(start);
    // A gap beyond the largest one (a first picture years after the start) takes one copy: 40 ms
    // copies would never end.
    copy->SetDuration(gap <= kMaxFillDuration || gap > kLargestGap ? gap : kMaxFillDuration);
    if (start < expectedTime) {
        copy->SetStartOffset(expectedTime - start);
    }
    return copy;
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
