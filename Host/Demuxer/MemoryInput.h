// An input in memory for the demuxer (DemuxerOptions::io): an AVIOContext that reads and seeks
// over bytes the caller keeps, for inputs that never were files (the fuzz targets, tests, a host
// that receives media over its own channels).
//
// Ownership: the MemoryInput owns its AVIOContext; the bytes stay the caller's and must outlive
// it; the MemoryInput must outlive the demuxer and all of its streams. Threading: one reader at a
// time, which the demuxer's mutex gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Host/CoreInt/Types.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Host {

class YORUNA_API MemoryInput {
  public:
    // Throws std::bad_alloc when libavformat's context cannot be made.
    MemoryInput(const uint8_t* data, size_t size);
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;

    AVIOContext* Get() const { return m_io.get(); }

  private:
    static int ReadPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
    Proc::SafeAVIOContext m_io;
};

}  // namespace Host
}  // namespace Yoruna
