// FIFO writing, time conversion and the registry of the demuxer's per-stream codec contexts.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "Host/FFWrapper/FFWrapper.h"

int FIFO_write(AVFifo* fifo, void* data, int size) {
    if (!fifo || size < 0 || (size > 0 && !data)) {
        return AVERROR(EINVAL);
    }
    const size_t elementSize = av_fifo_elem_size(fifo);
    if (elementSize == 0 || static_cast<size_t>(size) % elementSize != 0) {
        return AVERROR(EINVAL);
    }
    const size_t elements = static_cast<size_t>(size) / elementSize;
    if (elements == 0) {
        return 0;
    }
    // The FIFO's own growth stops at its auto-grow limit (1 MiB by default); grow it explicitly so
    // that every byte is kept, at least doubling it, so that many small writes into a large FIFO
    // (10 s of silence in 10,000-byte pieces) cost a copy of it a few times, not once per write.
    const size_t room = av_fifo_can_write(fifo);
    if (room < elements) {
        const size_t capacity = av_fifo_can_read(fifo) + room;
        const int grown = av_fifo_grow2(fifo, std::max(elements - room, capacity));
        if (grown < 0) {
            return grown;
        }
    }
    const int written = av_fifo_write(fifo, data, elements);
    return written < 0 ? written : size;
}

long long global_to_stream(long long time, const AVRational& timeBase) {
    if (time == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    // An unusable time base or a result out of range comes back as AV_NOPTS_VALUE (INT64_MIN).
    return av_rescale_q_rnd(time, AVRational{1, 1000000}, timeBase,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

namespace {

// Addresses as integers, so that keys of unrelated contexts compare with a defined order.
typedef std::pair<uintptr_t, unsigned> StreamKey;

StreamKey KeyOf(const AVFormatContext* context, unsigned index) {
    return StreamKey(reinterpret_cast<uintptr_t>(context), index);
}

// Process-wide, so the decoders find the contexts of any demuxer; a function-local static avoids
// any dependence on the order in which libraries initialise.
struct CodecContextRegistry {
    std::mutex mutex;
    std::map<StreamKey, AVCodecContext*> contexts;
};

CodecContextRegistry& Registry() {
    static CodecContextRegistry registry;
    return registry;
}

}  // namespace

AVCodecContext* StreamCodecContext(const AVFormatContext* context, unsigned index) {
    CodecContextRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.contexts.find(KeyOf(context, index));
    return found == registry.contexts.end() ? nullptr : found->second;
}

void AttachStreamCodecContext(const AVFormatContext* context, unsigned index,
                              AVCodecContext* codec) {
    if (!context) {
        return;
    }
    CodecContextRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (codec) {
        registry.contexts[KeyOf(context, index)] = codec;
    } else {
        registry.contexts.erase(KeyOf(context, index));
    }
}

void DetachStreamCodecContexts(const AVFormatContext* context) {
    CodecContextRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.contexts.lower_bound(KeyOf(context, 0));
    while (it != registry.contexts.end() &&
           it->first.first == reinterpret_cast<uintptr_t>(context)) {
        it = registry.contexts.erase(it);
    }
}
