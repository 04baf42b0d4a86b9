// The decoder-backed stream: turns the compressed packets of a parent IStreamRaw into decoded items
// by driving one internal decoder, keeps one decoded item buffered between calls, fills gaps in
// the timeline with items that the media-specific class makes, and judges seeks.
//
// Ownership: the stream takes its decoder out of the caller's UniquePtr at construction and
// deletes it with itself; it holds one reference to its parent (stream base) and at most one
// decoded item that has not been delivered yet.
//
// Threading: no lock of its own; it uses the base's recursive mutex. ReadInternal and
// RequestSeekInternal run under it (through Read, GetPosition and RequestSeek), and so do the
// whole of ReleaseInternalData and GetSeekResult, which change the decoder and the buffered item:
// a release or a seek verdict from another thread waits for a running Read instead of closing the
// codec in mid-decode. GetFormatCodec and GetStatistic read only what Open fixed; GetSettings and
// DoSeekInternal do not touch the decoder. So the decoder is only ever called from here, one call
// at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <glog/logging.h>

#include "Core/Interfaces/Exceptions.h"
#include "Core/Interfaces/Property.h"
#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/Statistics.h"
#include "Proc/Codecs/CodecBase/DecoderInternal.h"
#include "Proc/Interfaces/StreamBaseImpl.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

// Whether reading closes gaps in the timeline with fillers: audio and video do, subtitles never.
template <class IStreamThis>
struct StreamFillsGaps : std::true_type {};
template <>
struct StreamFillsGaps<IDecoderSubtitle> : std::false_type {};

template <class IStreamThis>
class StreamDecoderImpl : public StreamImpl<IStreamRaw, IStreamThis> {
  public:
    typedef StreamImpl<IStreamRaw, IStreamThis> Base;
    typedef DecoderInternal<IStreamThis> Decoder;
    typedef typename DecoderTraits<IStreamThis>::FormatCodec FormatCodec;
    typedef typename DecoderTraits<IStreamThis>::Data Data;

    // Takes the decoder out of `decoder` (left empty), gives it the stream's duration and opens it
    // on the parent's description. Throws DecoderException when there is no decoder, when the
    // parent gives no description of this medium, or when Open fails; the decoder is then
    // destroyed with the partly built stream. The flag is not used.
    StreamDecoderImpl(const intrusive_ptr<IStreamRaw>& parent, UniquePtr<Decoder>& decoder,
                      const bool /*flag*/)
        : Base(parent),
          m_decoder(),
          m_seekPosition(0),
          m_seekAtEnd(false),
          m_nextTime(AV_NOPTS_VALUE),
          m_bufferedData(),
          m_statTime(0),
          m_deliveredCount(0) {
        m_decoder = std::move(decoder);
        if (!m_decoder) {
            YORUNA_THROW(DecoderException() << TagDescription("Decoder is not created."));
        }
        m_decoder->SetStreamDuration(this->GetDuration());
        const intrusive_ptr<const FormatCodec> format =
            boost::dynamic_pointer_cast<const FormatCodec>(
                this->m_parentStream->GetFormatCodecBase());
        if (!format) {
            YORUNA_THROW(DecoderException() << TagDescription("Bad Argument"));
        }
        if (!m_decoder->Open(format)) {
            YORUNA_THROW(DecoderException()
                         << TagDescription("Can't open decoder for stream specified."));
        }
    }

    ~StreamDecoderImpl() override {
        m_bufferedData.reset();
        m_decoder.reset();
    }

    void Initialize(const Core::Property& /*settings*/) override {}

    Core::Property GetSettings() const override { return Core::Property(""); }

    // A new copy of the parent's description, marked not lossless and completed by the decoder
    // with the decoded format; null when the parent gives no description of this medium.
    intrusive_ptr<const FormatCodec> GetFormatCodec() const override {
        const intrusive_ptr<const FormatCodec> source =
            boost::dynamic_pointer_cast<const FormatCodec>(
                this->m_parentStream->GetFormatCodecBase());
        if (!source) {
            return intrusive_ptr<const FormatCodec>();
        }
        const intrusive_ptr<FormatCodec> copy = source->Clone();
        copy->m_properties.template SetChildT<bool>(Conf::IFormatCodec::TAG_LOSSLESS, false);
        m_decoder->UpdateFormatCodec(copy);
        return copy;
    }

    // The parent's statistics with one node more: this stream's delivered items and decoder.
    Core::Property GetStatistic() const override {
        Core::Property node = Core::MakeStatistics(
            "GetStatistic", m_statTime, static_cast<unsigned long>(m_deliveredCount.load()));
        node.template SetChildT<std::string>("Impl ID", m_decoder->GetImplId());
        Core::Property statistics = this->m_parentStream->GetStatistic();
        statistics.Add(node);
        return statistics;
    }

    // Notes whether the target lies at or beyond the end before the base clamps it (a target
    // beyond the end becomes the end's last microsecond).
    void RequestSeek(avTime target, intrusive_ptr<IStream> requester) override {
        boost::unique_lock<boost::recursive_mutex> lock(this->m_apiMutex);
        const avTime duration = this->GetDuration();
        m_seekAtEnd = duration != AV_NOPTS_VALUE && target >= duration;
        Base::RequestSeek(target, requester);
    }

    // Flushes the decoder at the seek target and decodes up to the first item, which stays
    // buffered. Success when that item starts no more than 100 us after the target, or after where
    // the stream's full decode begins when that is later (for subtitles, whenever an event comes);
    // when the parent ends first, or the target lies at or beyond the end, the media's verdict at
    // the end of the data (and reading then gives nothing until the next seek).
    bool GetSeekResult() override {
        boost::unique_lock<boost::recursive_mutex> lock(this->m_apiMutex);
        m_decoder->Flush(m_seekPosition);
        VLOG(41) << "Buffered data: reset" << '\n';
        m_bufferedData.reset();
        if (m_seekAtEnd) {
            // Whatever the decoder found in the last microsecond would be an item of that length.
            const bool verdict = GetSeekResultAtFileEnd();
            VLOG(1) << "  Decoder: pos=EOF - " << (verdict ? 1 : 0) << '\n';
            return verdict;
        }
        intrusive_ptr<IDataPacket> packet;
        do {
            packet = this->m_parentStream->Read();
            m_bufferedData = m_decoder->Decode(packet);
        } while (packet && !m_bufferedData);

        bool verdict;
        if (m_bufferedData) {
            const avTime start = m_bufferedData->GetTime();
            // Measured from the later of the target and where the stream's full decode begins:
            // a target before the stream's first sample is met by the full decode's first item.
            const avTime begin = m_decoder->GetFullDecodeStart();
            const avTime reference =
                begin != AV_NOPTS_VALUE && begin > m_seekPosition ? begin : m_seekPosition;
            // start - 100 <= reference, written so that it cannot overflow. Subtitles have no
            // timeline without holes: the first event that is still shown at the target, or any
            // later one, is right (the decoder leaves out those over before it).
            verdict = !StreamFillsGaps<IStreamThis>::value || start <= reference ||
                      Time::SaturatingSub(start, reference) <= 100;
            VLOG(41) << "  Decoder (buffered data): pos=" << start << " - " << (verdict ? 1 : 0)
                     << '\n';
        } else {
            verdict = GetSeekResultAtFileEnd();
            VLOG(1) << "  Decoder: pos=EOF - " << (verdict ? 1 : 0) << '\n';
        }
        return verdict;
    }

    // Drops the buffered item and the decoder's internal data; the next read decodes afresh and
    // pads from the seek target. The position, the target and the terminated flag stay.
    void ReleaseInternalData() override {
        boost::unique_lock<boost::recursive_mutex> lock(this->m_apiMutex);
        VLOG(41) << "Buffered data: reset" << '\n';
        m_bufferedData.reset();
        m_nextTime = AV_NOPTS_VALUE;
        m_decoder->ReleaseInternalData();
        Base::ReleaseInternalData();
    }

  protected:
    // The seek verdict when the parent ends before the decoder has produced anything.
    virtual bool GetSeekResultAtFileEnd() = 0;
    // A new item that fills (part of) the gap from `expectedTime` to the start of `data`, or null
    // for none. Called only when `data` starts after `expectedTime`, and never for subtitles.
    virtual intrusive_ptr<Data> DuplicateDataAtBeginStream(const intrusive_ptr<const Data>& data,
                                                           const avTime& expectedTime) const = 0;

    // Reads packets and decodes until an item comes, then delivers it, or a filler when it starts
    // later than expected (the real item then stays buffered for the next call).
    intrusive_ptr<Data> ReadInternal() override {
        if (this->IsTerminated() || m_seekAtEnd) {
            return intrusive_ptr<Data>();
        }
        while (!m_bufferedData) {
            const intrusive_ptr<IDataPacket> packet = this->m_parentStream->Read();
            m_bufferedData = m_decoder->Decode(packet);
            if (!packet && !m_bufferedData) {
                return intrusive_ptr<Data>();
            }
            if (this->IsTerminated()) {
                // An item decoded in this pass stays buffered for a read after a revival.
                return intrusive_ptr<Data>();
            }
        }

        const avTime expectedTime = m_nextTime != AV_NOPTS_VALUE ? m_nextTime : m_seekPosition;
        intrusive_ptr<Data> delivered;
        if constexpr (StreamFillsGaps<IStreamThis>::value) {
            if (m_bufferedData->GetTime() > expectedTime) {
                delivered = DuplicateDataAtBeginStream(m_bufferedData, expectedTime);
            }
        }
        if (!delivered) {
            delivered.swap(m_bufferedData);
        }

        const avTime time = delivered->GetTime();
        const avTime duration = delivered->GetDuration();
        m_nextTime = StreamTime::ItemEnd(time, duration);
        VLOG(41) << "Decoded data: Time=" << time << " Duration=" << duration << '\n';
        m_deliveredCount.fetch_add(1, std::memory_order_relaxed);
        return delivered;
    }

    void RequestSeekInternal(avTime target, intrusive_ptr<IStream> requester) override {
        m_nextTime = AV_NOPTS_VALUE;
        m_seekPosition = target;
        if (!requester) {
            requester = this;
        }
        this->m_parentStream->RequestSeek(target, requester);
    }

    bool DoSeekInternal() override { return this->m_parentStream->DoSeek(); }

    UniquePtr<Decoder> m_decoder;        // never empty after construction
    avTime m_seekPosition;               // target of the last seek; 0 at first
    bool m_seekAtEnd;                    // that target lay at or beyond the end
    avTime m_nextTime;                   // end of the last delivered item, or AV_NOPTS_VALUE
    intrusive_ptr<Data> m_bufferedData;  // decoded, not delivered yet
    const int64_t m_statTime;            // reported to the statistics; always 0
    // Items delivered, fillers included; never reset. Atomic because GetStatistic reads it
    // without the lock under which reads count.
    std::atomic<uint64_t> m_deliveredCount;
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
