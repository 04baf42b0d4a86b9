// Buffer pools by size for the host's data objects, so that steady decoding reuses the same
// memory item after item. A bounded number of pools is kept: the least recently used one goes
// first (av_buffer_pool_uninit frees it once its last buffer returns, so items still alive stay
// valid). Safe to use from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>

#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace MediaTypes {

class BufferPools {
  public:
    // A buffer of `size` bytes from the pool of that size; null when memory runs out.
    Proc::SafeAVBuffer Get(size_t size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::list<Entry>::iterator entry = m_entries.begin();
        while (entry != m_entries.end() && entry->size != size) {
            ++entry;
        }
        if (entry == m_entries.end()) {
            Entry fresh;
            fresh.size = size;
            fresh.pool.reset(av_buffer_pool_init(size, av_buffer_alloc));
            if (!fresh.pool) {
                return Proc::SafeAVBuffer();
            }
            m_entries.push_front(std::move(fresh));
            if (m_entries.size() > kMaxPools) {
                m_entries.pop_back();
            }
        } else if (entry != m_entries.begin()) {
            m_entries.splice(m_entries.begin(), m_entries, entry);
        }
        // Under the lock: an eviction must not uninit a pool while a buffer is taken from it.
        return Proc::SafeAVBuffer(av_buffer_pool_get(m_entries.front().pool.get()));
    }

  private:
    struct Entry {
        size_t size = 0;
        Proc::SafeAVBufferPool pool;
    };
    static constexpr size_t kMaxPools = 16;

    std::mutex m_mutex;
    std::list<Entry> m_entries;
};

}  // namespace MediaTypes
}  // namespace Yoruna
