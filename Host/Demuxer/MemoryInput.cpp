/*
 * Serves the caller's bytes to libavformat through a single AVIOContext made in the constructor.
 * The callbacks get the object itself as opaque pointer and share m_position: ReadPacket copies
 * from there and advances it, Seek sets it.
 */
#include "Host/Demuxer/MemoryInput.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Yoruna {
namespace Host {

namespace {
const int kBufferSize = 4096;
}

MemoryInput::MemoryInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) {
        throw std::bad_alloc();
    }
    // The context keeps `this`, so the object must stay at its address while the context is in
    // use.
    m_io.reset(avio_alloc_context(buffer, kBufferSize, 0, this, ReadPacket, nullptr, Seek));
    if (!m_io) {
        // No context took over the buffer, and a throwing constructor runs no destructor, so it is
        // freed here.
        av_free(buffer);
        throw std::bad_alloc();
    }
}

int MemoryInput::ReadPacket(void* opaque, uint8_t* buffer, int size) {
    MemoryInput* input = static_cast<MemoryInput*>(opaque);
    const size_t left = input->m_size - input->m_position;
    const size_t count = std::min(left, static_cast<size_t>(std::max(size, 0)));
    if (count == 0) {
        return AVERROR_EOF;
    }
    std::memcpy(buffer, input->m_data + input->m_position, count);
    input->m_position += count;
    return static_cast<int>(count);
}

int64_t MemoryInput::Seek(void* opaque, int64_t offset, int whence) {
    MemoryInput* input = static_cast<MemoryInput*>(opaque);
    const int64_t size = static_cast<int64_t>(input->m_size);
    int64_t base = 0;
    // AVSEEK_FORCE is a flag that may be combined with any whence value, so it is masked out
    // first.
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = static_cast<int64_t>(input->m_position);
            break;
        case SEEK_END:
            base = size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    // Offsets come from the input's own fields, so they may be anything.
    if (offset < -base || offset > size - base) {
        return AVERROR(EINVAL);
    }
    // Position m_size itself is allowed; the next read there returns AVERROR_EOF.
    input->m_position = static_cast<size_t>(base + offset);
    return base + offset;
}

}  // namespace Host
}  // namespace Yoruna
