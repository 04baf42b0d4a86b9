#include "Proc/Codecs/CodecBase/StreamDecoderAudio.h"

#include <cstdint>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "Host/MediaTypes/DataFF.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {
// Gaps shorter than this are filled in one piece; longer ones kFillStep at a time.
const avTime kWholeGapLimit = 200000;
const avTime kFillStep = 100000;
// Block times are whole microseconds, each rounded by itself, so a block may start this much after
// the end of the one before it with no hole in its samples; at 500 kHz and more the microsecond
// would round to a sample of silence inserted into the audio.
const avTime kRoundingSlack = 1;
// Two samples' worth of rate x time, in Hz x microseconds.
const int64_t kTwoSamples = 2000000;
}  // namespace

intrusive_ptr<IStreamAudio> StreamDecoderAudio::Create(
    const intrusive_ptr<IStreamRaw>& parent, UniquePtr<DecoderInternal<IDecoderAudio>>& decoder) {
    // A null parent is refused by the stream base, before the decoder is taken.
    if (parent && parent->GetMediaType() != MEDIA_TYPE_AUDIO) {
        YORUNA_THROW(DecoderException()
                     << TagDescription(
                            "Media type of input stream is incompatible with audio decoder.")
                     << TagMediaType(parent->GetMediaType()));
    }
    return intrusive_ptr<IStreamAudio>(new StreamDecoderAudio(parent, decoder));
}

StreamDecoderAudio::StreamDecoderAudio(const intrusive_ptr<IStreamRaw>& parent,
                                       UniquePtr<DecoderInternal<IDecoderAudio>>& decoder)
    : StreamDecoderImpl<IDecoderAudio>(parent, decoder, true), m_refCount() {}

StreamDecoderAudio::~StreamDecoderAudio() {}

long StreamDecoderAudio::AddRef() const {
    return m_refCount.AddRefImpl();
}

long StreamDecoderAudio::GetRefCount() const {
    return m_refCount.GetRefCountImpl();
}

long StreamDecoderAudio::Release() const {
    const long count = m_refCount.ReleaseImpl();
    if (count == 0) {
        delete this;
    }
    return count;
}

bool StreamDecoderAudio::GetSeekResultAtFileEnd() {
    const avTime duration = GetDuration();
    // With no known end there is nothing to measure the remainder against.
    if (duration == AV_NOPTS_VALUE) {
        return false;
    }
    // Saturated, which keeps the verdict below exact for targets however far away.
    const avTime remaining = Time::SaturatingSub(duration, m_seekPosition);
    if (remaining <= 0) {
        return true;
    }
    const intrusive_ptr<const Conf::IFormatCodecAudio> format = GetFormatCodec();
    if (!format) {
        return false;
    }
    const int32_t sampleRate = static_cast<int32_t>(
        format->m_properties[Conf::IFormatCodecAudio::TAG_SAMPLE_RATE].GetInt64());
    int64_t product;
    if (__builtin_mul_overflow(static_cast<int64_t>(sampleRate), remaining, &product)) {
        // remaining > 0, so the true product has the sign of the rate.
        return sampleRate < 0;
    }
    return product < kTwoSamples;
}

intrusive_ptr<IDataAudio> StreamDecoderAudio::DuplicateDataAtBeginStream(
    const intrusive_ptr<const IDataAudio>& data, const avTime& expectedTime) const {
    const Conf::SampleInfo& info = data->GetSampleInfo();
    const avTime gap = Time::SaturatingSub(data->GetTime(), expectedTime);
    // Beyond the largest gap (audio that begins years after the start, a damaged time) the hole
    // stays: silence in 100 ms blocks would never end, and one block cannot stand for years.
    if (gap <= kRoundingSlack || gap > kLargestGap) {
        return intrusive_ptr<IDataAudio>();
    }
    const avTime fillDuration = gap < kWholeGapLimit ? gap : kFillStep;
    const int sampleCount = static_cast<int>(av_rescale(info.m_sampleRate, fillDuration, 1000000));
    // Also covers a nonsensical rate, for which no block can be made.
    if (sampleCount <= 0) {
        return intrusive_ptr<IDataAudio>();
    }
    const intrusive_ptr<IDataAudio> silence = DataAudioFF::CreateBySampleCount(info, sampleCount);
    silence->SetTime(expectedTime);
    // The gap's length, not the sample count's, so that the fillers close the gap exactly.
    silence->SetDuration(fillDuration);
    silence->FillSilence();
    return silence;
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
