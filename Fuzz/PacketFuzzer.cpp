#include "Fuzz/PacketFuzzer.h"

#include <sched.h>

#include "Core/Interfaces/Exceptions.h"
#include "Export/Export.h"
#include "Fuzz/CodecTables.h"
#include "Fuzz/PacketScript.h"
#include "Fuzz/ScriptedParent.h"
#include "Host/ProcInt/Effect.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

namespace Yoruna {
namespace Fuzz {

namespace {

// libdav1d takes its thread count from the CPUs the process may run on, not from libavcodec, and
// its threads deadlock on some damaged AV1 streams (libdav1d 1.0.0; with one thread the same inputs
// decode). While an AV1 stream runs, the process keeps to the CPU it is on, so that libdav1d
// opens with one thread and the fuzzer goes on with the plug-in's own code.
class OneCpuForAv1 {
  public:
    explicit OneCpuForAv1(AVCodecID codec) {
        const int cpu = sched_getcpu();
        if (codec != AV_CODEC_ID_AV1 || cpu < 0 ||
            sched_getaffinity(0, sizeof(m_allowed), &m_allowed) != 0) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        m_pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneCpuForAv1() {
        if (m_pinned) {
            sched_setaffinity(0, sizeof(m_allowed), &m_allowed);
        }
    }
    OneCpuForAv1(const OneCpuForAv1&) = delete;
    OneCpuForAv1& operator=(const OneCpuForAv1&) = delete;

  private:
    cpu_set_t m_allowed;
    bool m_pinned = false;
};

// Reads after the script's steps, to reach the end of the stream and its drain. A damaged time
// can make a stream of hours; this many items cover the seeds' whole streams.
const int kTrailingReads = 200;

intrusive_ptr<Proc::IStream> CreateStream(MediaType medium,
                                          const intrusive_ptr<Proc::IStreamRaw>& parent) {
    static const intrusive_ptr<Proc::IEffectFactory> effects = Proc::CreateEffectFactory();
    switch (medium) {
        case MEDIA_TYPE_VIDEO:
            return CreateDecoderVideoFF(parent, effects);
        case MEDIA_TYPE_AUDIO:
            return CreateDecoderAudioFF(parent, effects);
        default:
            return CreateDecoderSubtitleFF(parent, effects);
    }
}

void ReadOne(const PacketTarget& target, Proc::IStream& stream) {
    if (intrusive_ptr<IData> item = stream.ReadStream()) {
        target.touch(*item);
    }
}

void Play(const PacketTarget& target, const Script& script, Proc::IStream& stream) {
    for (const ScriptStep& step : script.steps) {
        switch (step.op) {
            case kRead:
                ReadOne(target, stream);
                break;
            case kSeek:
                stream.RequestSeek(step.target, nullptr);
                stream.DoSeek();
                stream.GetSeekResult();
                break;
            case kRelease:
                stream.ReleaseInternalData();
                break;
            case kPosition:
                stream.GetPosition();
                break;
            case kStatistic:
                stream.GetStatistic();
                break;
        }
    }
    for (int i = 0; i < kTrailingReads; ++i) {
        intrusive_ptr<IData> item = stream.ReadStream();
        if (!item) {
            break;
        }
        target.touch(*item);
    }
}

}  // namespace

void InitializeFuzzing() {
    av_log_set_level(AV_LOG_QUIET);
    av_cpu_force_count(1);
}

void RunPacketScript(const PacketTarget& target, const uint8_t* data, size_t size) {
    const Script script = Parse(data, size);
    const CodecTable table = CodecsOf(target.mediaType);
    const AVCodecID codec = table.codecs[script.codec % table.count];
    const OneCpuForAv1 oneCpu(codec);
    // Declared first, so that it outlives the decoded stream and its decoder.
    const intrusive_ptr<ScriptedParent> parent(new ScriptedParent(script, target.mediaType, codec));
    try {
        const intrusive_ptr<Proc::IStream> stream = CreateStream(target.mediaType, parent);
        Play(target, script, *stream);
    } catch (const Yoruna::Exception&) {
        // The plug-in's way of saying that the stream cannot be opened or decoded.
    }
}

uint32_t TouchBytes(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += data[i];
    }
    static volatile uint32_t sink;
    sink = sink + sum;
    return sum;
}

void TouchRows(const uint8_t* data, ptrdiff_t stride, int width, int rows) {
    if (data == nullptr || width <= 0) {
        return;
    }
    for (int y = 0; y < rows; ++y) {
        const uint8_t* row = data + y * stride;
        TouchBytes(row, 1);
        TouchBytes(row + width - 1, 1);
    }
}

}  // namespace Fuzz
}  // namespace Yoruna
