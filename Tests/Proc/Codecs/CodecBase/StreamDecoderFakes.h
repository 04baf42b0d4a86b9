// Fakes for the decoded-stream tests: a scripted internal decoder for each medium and a harness
// that builds a decoded stream over it and a scripted parent (Tests/Proc/Interfaces).
//
// The fake decoder turns every packet into one item with the packet's start and duration, made
// with the host's real data objects; it holds back `delay` items (as a decoder that needs several
// packets before its first output) and hands them out when drained with null packets. What the
// stream asks of it is written to a FakeDecoderLog that outlives the decoder.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "Host/ConfInt/FormatCodec.h"
#include "Host/MediaTypes/DataFF.h"
#include "Proc/Codecs/CodecBase/DecoderInternal.h"
#include "Proc/Codecs/CodecBase/StreamDecoderAudio.h"
#include "Proc/Codecs/CodecBase/StreamDecoderSubtitle.h"
#include "Proc/Codecs/CodecBase/StreamDecoderVideo.h"
#include "Tests/Proc/Interfaces/FakeRawStream.h"

namespace Yoruna {
namespace Test {

using Proc::IDecoderAudio;
using Proc::IDecoderSubtitle;
using Proc::IDecoderVideo;
using Proc::Codec::DecoderInternal;
using Proc::Codec::UniquePtr;

const char kFakeImplId[] = "FakeDecoder";
// A key that the fake decoder writes into decoded descriptions.
const char kDecodedKey[] = "DecodedBy";

struct FakeDecoderLog {
    int opens = 0;
    avTime durationAtOpen = 12345;  // the stream duration the decoder had been given at Open
    int decodes = 0;
    int nullDecodes = 0;
    int releases = 0;
    std::vector<avTime> flushes;
    // Where the decoder says the stream's full decode begins, reported from its first decode on.
    avTime fullDecodeStart = AV_NOPTS_VALUE;
    std::vector<intrusive_ptr<IData>> made;  // every item the decoder has produced
    bool destroyed = false;
    // The parent's reference count when the decoder was destroyed (the parent is not owned).
    const Proc::IStreamRaw* parent = nullptr;
    long parentReferencesAtDestruction = -1;
};

inline Conf::SampleInfo StereoS16(int sampleRate) {
    Conf::SampleInfo info;
    info.Init(Conf::SAMPLE_FMT_S16, sampleRate, AV_CH_LAYOUT_STEREO);
    return info;
}

// The host's objects and names of each medium.
template <class IDecoderX>
struct Medium;

template <>
struct Medium<IDecoderVideo> {
    typedef Proc::Codec::StreamDecoderVideo Stream;
    typedef Proc::IStreamVideo StreamInterface;
    static constexpr MediaType kType = MEDIA_TYPE_VIDEO;
    static constexpr bool kFillsGaps = true;
    static const char* Mismatch() {
        return "Media type of input stream is incompatible with video decoder.";
    }
    static intrusive_ptr<Conf::IFormatCodec> MakeFormat() {
        return Conf::IFormatCodecVideo::Create();
    }
    static intrusive_ptr<IDataVideo> MakeItem(avTime time, avTime duration, int /*sampleRate*/) {
        intrusive_ptr<IDataVideo> picture =
            DataVideoFF::Create(Conf::PIX_FMT_YUV420P, 32, 16, 1, 1);
        picture->SetTime(time);
        picture->SetDuration(duration);
        return picture;
    }
};

template <>
struct Medium<IDecoderAudio> {
    typedef Proc::Codec::StreamDecoderAudio Stream;
    typedef Proc::IStreamAudio StreamInterface;
    static constexpr MediaType kType = MEDIA_TYPE_AUDIO;
    static constexpr bool kFillsGaps = true;
    static const char* Mismatch() {
        return "Media type of input stream is incompatible with audio decoder.";
    }
    static intrusive_ptr<Conf::IFormatCodec> MakeFormat() {
        return Conf::IFormatCodecAudio::Create();
    }
    static intrusive_ptr<IDataAudio> MakeItem(avTime time, avTime duration, int sampleRate) {
        const int count = std::max(1, static_cast<int>(av_rescale(sampleRate, duration, 1000000)));
        intrusive_ptr<IDataAudio> block =
            DataAudioFF::CreateBySampleCount(StereoS16(sampleRate), count);
        block->SetTime(time);
        block->SetDuration(duration);
        return block;
    }
};

template <>
struct Medium<IDecoderSubtitle> {
    typedef Proc::Codec::StreamDecoderSubtitle Stream;
    typedef Proc::IStreamSubtitle StreamInterface;
    static constexpr MediaType kType = MEDIA_TYPE_SUBTITLE;
    static constexpr bool kFillsGaps = false;
    static const char* Mismatch() {
        return "Media type of input stream is incompatible with subtitle decoder.";
    }
    static intrusive_ptr<Conf::IFormatCodec> MakeFormat() {
        return Conf::IFormatCodecSubtitle::Create();
    }
    static intrusive_ptr<IDataSubtitle> MakeItem(avTime time, avTime duration, int /*sampleRate*/) {
        AVSubtitle empty{};
        intrusive_ptr<IDataSubtitle> event = DataSubtitleFF::Create(empty);
        event->SetTime(time);
        event->SetDuration(duration);
        return event;
    }
};

template <class IDecoderX>
class FakeDecoder : public DecoderInternal<IDecoderX> {
  public:
    typedef typename DecoderInternal<IDecoderX>::FormatCodec FormatCodec;
    typedef typename DecoderInternal<IDecoderX>::Data Data;

    FakeDecoder(std::shared_ptr<FakeDecoderLog> log, size_t delay, int sampleRate, bool openResult)
        : m_log(std::move(log)),
          m_delay(delay),
          m_sampleRate(sampleRate),
          m_openResult(openResult) {}
    ~FakeDecoder() override {
        m_log->destroyed = true;
        if (m_log->parent) {
            m_log->parentReferencesAtDestruction = m_log->parent->GetRefCount();
        }
    }

    bool Open(const intrusive_ptr<const FormatCodec>& /*format*/) override {
        ++m_log->opens;
        m_log->durationAtOpen = this->m_duration;
        return m_openResult;
    }

    // Marks the description as its own and, for audio, states the decoded sample rate.
    void UpdateFormatCodec(const intrusive_ptr<FormatCodec>& format) const override {
        format->m_properties.template SetChildT<std::string>(kDecodedKey, kFakeImplId);
        if constexpr (Medium<IDecoderX>::kType == MEDIA_TYPE_AUDIO) {
            format->m_properties.template SetChildT<long long>(
                Conf::IFormatCodecAudio::TAG_SAMPLE_RATE, m_sampleRate);
        }
    }

    void Flush(long long position) override {
        m_log->flushes.push_back(position);
        m_held.clear();
        Proc::Codec::DecoderInternalBase<FormatCodec>::Flush(position);
    }

    void ReleaseInternalData() override {
        ++m_log->releases;
        m_held.clear();
    }

    std::string GetImplId() const override { return kFakeImplId; }

    intrusive_ptr<Data> Decode(const intrusive_ptr<const IDataPacket>& packet) override {
        ++m_log->decodes;
        this->m_fullDecodeStart = m_log->fullDecodeStart;
        if (packet) {
            m_held.push_back(Medium<IDecoderX>::MakeItem(packet->GetTime(), packet->GetDuration(),
                                                         m_sampleRate));
            m_log->made.push_back(m_held.back());
            if (m_held.size() <= m_delay) {
                return intrusive_ptr<Data>();
            }
        } else {
            ++m_log->nullDecodes;
            if (m_held.empty()) {
                return intrusive_ptr<Data>();
            }
        }
        intrusive_ptr<Data> item = m_held.front();
        m_held.pop_front();
        return item;
    }

  private:
    std::shared_ptr<FakeDecoderLog> m_log;
    size_t m_delay;
    int m_sampleRate;
    bool m_openResult;
    std::deque<intrusive_ptr<Data>> m_held;
};

struct Span {
    avTime time;
    avTime duration;
    bool operator==(const Span& other) const {
        return time == other.time && duration == other.duration;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Span& span) {
    return os << "(" << span.time << ", " << span.duration << ")";
}

// A decoded stream of one medium over a fake decoder and a scripted parent of 10 s.
template <class IDecoderX>
struct StreamHarness {
    typedef Medium<IDecoderX> M;
    typedef typename M::StreamInterface StreamInterface;
    typedef typename DecoderInternal<IDecoderX>::Data Data;

    explicit StreamHarness(size_t delay = 0, int sampleRate = 48000)
        : parent(new FakeRawStream()), log(std::make_shared<FakeDecoderLog>()) {
        parent->mediaType = M::kType;
        parent->duration = 10000000;
        parent->format = M::MakeFormat();
        log->parent = parent.get();
        UniquePtr<DecoderInternal<IDecoderX>> decoder(
            new FakeDecoder<IDecoderX>(log, delay, sampleRate, true));
        stream = M::Stream::Create(parent, decoder);
    }

    void Queue(const std::vector<Span>& spans) {
        for (const Span& span : spans) {
            parent->packets.push_back(MakePacket(span.time, span.duration));
        }
    }

    // Everything the stream delivers until its first null (bounded, so a fault cannot hang).
    std::vector<intrusive_ptr<Data>> ReadAll() {
        std::vector<intrusive_ptr<Data>> items;
        for (int i = 0; i < 1000; ++i) {
            intrusive_ptr<Data> item = stream->Read();
            if (!item) {
                break;
            }
            items.push_back(item);
        }
        return items;
    }

    static std::vector<Span> Spans(const std::vector<intrusive_ptr<Data>>& items) {
        std::vector<Span> spans;
        for (const intrusive_ptr<Data>& item : items) {
            spans.push_back(Span{item->GetTime(), item->GetDuration()});
        }
        return spans;
    }

    bool IsMade(const intrusive_ptr<Data>& item) const {
        return std::find(log->made.begin(), log->made.end(), intrusive_ptr<IData>(item)) !=
               log->made.end();
    }

    intrusive_ptr<FakeRawStream> parent;
    std::shared_ptr<FakeDecoderLog> log;
    intrusive_ptr<StreamInterface> stream;
};

}  // namespace Test
}  // namespace Yoruna
