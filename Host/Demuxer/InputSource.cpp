/*
 * Lets libavformat read from memory through custom I/O. Each OpenReader call gives a new
 * AVIOContext its own cursor as the opaque pointer, and ReadPacket and Seek move just that cursor,
 * so readers share the bytes but not a position. NewFormatContext attaches such a reader to a
 * format context before the input is opened.
 */
#include "Host/Demuxer/InputSource.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Yoruna {
namespace Host {

namespace {
const int kBufferSize = 4096;
}

InputSource::~InputSource() {}

namespace detail {

AVFormatContext* NewFormatContext(const InputSource* source, Proc::SafeAVIOContext& reader) {
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr || source == nullptr) {
        return context;
    }
    reader = source->OpenReader();
    if (!reader) {
        avformat_free_context(context);
        return nullptr;
    }
    context->pb = reader.get();
    // Keeps libavformat from closing pb along with the context: the reader stays owned by
    // `reader`.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    return context;
}

}  // namespace detail

Proc::SafeAVIOContext MemoryInput::OpenReader() const {
    Cursor* cursor = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cursors.push_back(Cursor{this, 0});
        // A std::list never moves its elements, so this pointer stays valid after the lock is
        // released and more readers are added.
        cursor = &m_cursors.back();
    }
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) {
        return Proc::SafeAVIOContext();
    }
    Proc::SafeAVIOContext reader(
        avio_alloc_context(buffer, kBufferSize, 0, cursor, ReadPacket, nullptr, Seek));
    if (!reader) {
        av_free(buffer);
    }
    return reader;
}

int MemoryInput::ReadPacket(void* opaque, uint8_t* buffer, int size) {
    Cursor* cursor = static_cast<Cursor*>(opaque);
    const MemoryInput* input = cursor->input;
    const size_t left = input->m_size - cursor->position;
    // A negative size becomes 0 before the cast, which would otherwise make it huge. With 10 bytes
    // and position 8, a request for 4096 copies 2 and the next one reports the end.
    const size_t count = std::min(left, static_cast<size_t>(std::max(size, 0)));
    if (count == 0) {
        return AVERROR_EOF;
    }
    std::memcpy(buffer, input->m_data + cursor->position, count);
    cursor->position += count;
    return static_cast<int>(count);
}

int64_t MemoryInput::Seek(void* opaque, int64_t offset, int whence) {
    Cursor* cursor = static_cast<Cursor*>(opaque);
    const int64_t size = static_cast<int64_t>(cursor->input->m_size);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = static_cast<int64_t>(cursor->position);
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
    // The position stays within 0 to m_size, so the subtraction in ReadPacket cannot wrap.
    cursor->position = static_cast<size_t>(base + offset);
    return base + offset;
}

}  // namespace Host
}  // namespace Yoruna
