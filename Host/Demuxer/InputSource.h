// Inputs that are not files, for the demuxer (DemuxerOptions::source): an InputSource gives
// libavformat readers (AVIOContext) over the input, each from its first byte, as many as the
// demuxer asks for: one that its streams read, and a second one with which it looks at the
// input's end while opening. MemoryInput reads bytes in memory (the fuzz targets, tests, a host
// that receives media over its own channels).
//
// Ownership: a reader belongs to whoever asked for it and must be freed before its source; the
// source must outlive the demuxer and all of its streams; MemoryInput's bytes stay the caller's
// and must outlive it. Threading: OpenReader may be called from any thread; one reader is read by
// one thread at a time (the demuxer's mutex sees to that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "Host/CoreInt/Types.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Host {

class YORUNA_API InputSource {
  public:
    virtual ~InputSource();
    // A new reader positioned at the input's first byte; null when none can be made.
    virtual Proc::SafeAVIOContext OpenReader() const = 0;
};

class YORUNA_API MemoryInput : public InputSource {
  public:
    MemoryInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;

    // Readable and seekable, AVSEEK_SIZE included.
    Proc::SafeAVIOContext OpenReader() const override;

  private:
    struct Cursor {
        const MemoryInput* input;
        size_t position;
    };
    static int ReadPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    const uint8_t* m_data;
    size_t m_size;
    // One per reader, kept as long as the input: a reader's opaque pointer cannot own it.
    mutable std::mutex m_mutex;
    mutable std::list<Cursor> m_cursors;
};

namespace detail {

// A format context for avformat_open_input on the input: with a new reader of `source`, kept in
// `reader`, as its own I/O, or on the path when `source` is null. Null when either cannot be
// made. The caller owns the context (avformat_open_input frees it when it fails) and frees it
// before the reader.
AVFormatContext* NewFormatContext(const InputSource* source, Proc::SafeAVIOContext& reader);

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
