// The internal decoder interface through which a decoded stream drives its one decoder.
//
// A decoder is owned by exactly one stream (handed over in a UniquePtr) and is called by that
// stream only, one call at a time; it takes no lock of its own.
#pragma once

#include <memory>
#include <string>

#include "Host/ConfInt/FormatCodec.h"
#include "Host/MediaTypes/Data.h"
#include "Proc/Interfaces/Stream.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

// The longest stretch of a timeline that is filled piece by piece (audio silence, repeated
// pictures). Farther times are damaged, or a jump no short pieces should fill: audio drops packets
// that far ahead and pads no end that far away, video covers such a stretch with one picture.
constexpr avTime kLargestGap = 120000000;

// The single-owner holder in which a factory hands a decoder to a stream.
template <class T>
using UniquePtr = std::unique_ptr<T>;

// The description and item types of each medium's decoded-stream interface.
template <class IDecoderX>
struct DecoderTraits;

template <>
struct DecoderTraits<IDecoderVideo> {
    typedef Conf::IFormatCodecVideo FormatCodec;
    typedef IDataVideo Data;
};

template <>
struct DecoderTraits<IDecoderAudio> {
    typedef Conf::IFormatCodecAudio FormatCodec;
    typedef IDataAudio Data;
};

template <>
struct DecoderTraits<IDecoderSubtitle> {
    typedef Conf::IFormatCodecSubtitle FormatCodec;
    typedef IDataSubtitle Data;
};

template <class IFormatCodecX>
class DecoderInternalBase {
  public:
    DecoderInternalBase()
        : m_startPosition(0), m_duration(AV_NOPTS_VALUE), m_fullDecodeStart(AV_NOPTS_VALUE) {}

    // true: ready to decode. false: the stream cannot be decoded. May throw.
    virtual bool Open(const intrusive_ptr<const IFormatCodecX>& format) = 0;
    // Writes the properties of the decoded output into `format`.
    virtual void UpdateFormatCodec(const intrusive_ptr<IFormatCodecX>& format) const = 0;
    // Forgets all decoding state; output is wanted from `position` on.
    virtual void Flush(long long position) { m_startPosition = position; }
    // Drops held output and closes the codec; the next decode reopens it.
    virtual void ReleaseInternalData() = 0;
    virtual std::string GetImplId() const = 0;
    virtual ~DecoderInternalBase() {}

    // Written once by the owning stream, right after taking the decoder and before Open.
    void SetStreamDuration(avTime duration) { m_duration = duration; }
    // Where a decode of the whole stream begins its output (Opus's first sample comes after its
    // codec delay, Vorbis's after its priming packet), once this decoder has decoded the stream's
    // first packet; AV_NOPTS_VALUE while it has not, or where the decoder cannot tell. A seek
    // before that point is met by an item that starts there.
    avTime GetFullDecodeStart() const { return m_fullDecodeStart; }

  protected:
    avTime m_startPosition;    // output is wanted from here on; set by Flush
    avTime m_duration;         // the stream's duration, AV_NOPTS_VALUE when unknown
    avTime m_fullDecodeStart;  // see GetFullDecodeStart; written by the media decoder
};

template <class IDecoderX>
class DecoderInternal
    : public virtual DecoderInternalBase<typename DecoderTraits<IDecoderX>::FormatCodec> {
  public:
    typedef typename DecoderTraits<IDecoderX>::FormatCodec FormatCodec;
    typedef typename DecoderTraits<IDecoderX>::Data Data;

    // At most one item per call. Null for a packet: more input needed. Null for a null packet
    // (the end of the input): the decoder is empty.
    virtual intrusive_ptr<Data> Decode(const intrusive_ptr<const IDataPacket>& packet) = 0;
    ~DecoderInternal() override {}
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
