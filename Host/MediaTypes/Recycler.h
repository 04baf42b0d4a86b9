// Keeps a few emptied FFmpeg objects (the AVFrame of an audio block, the AVPacket of a packet)
// for the next data object of their kind, so that steady decoding does not allocate and free one
// per item: av_frame_alloc and av_packet_alloc cost more than the decoder's own work per block
// of a light codec. An object comes back unreferenced (`Reset`), as av_*_alloc would give it.
// Safe to use from any thread (items are released on whatever thread drops them). A recycler that
// is gone (the process is ending) lets the objects given back be freed by their owners.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace Yoruna {
namespace MediaTypes {

template <typename Owner, void (*Reset)(typename Owner::pointer)>
class Recycler {
  public:
    ~Recycler() { Alive() = false; }

    // The one recycler of this kind; it lives until the process ends.
    static Recycler& Get() {
        static Recycler recycler;
        return recycler;
    }

    // A kept object, or an empty owner when none is kept.
    Owner Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_kept.empty()) {
            return Owner();
        }
        Owner owner = std::move(m_kept.back());
        m_kept.pop_back();
        return owner;
    }

    // Empties `owner`'s object and keeps it, or frees it when enough are kept.
    static void Give(Owner owner) {
        if (!owner) {
            return;
        }
        Reset(owner.get());
        if (!Alive()) {
            return;
        }
        Recycler& recycler = Get();
        std::lock_guard<std::mutex> lock(recycler.m_mutex);
        if (recycler.m_kept.size() < kMaxKept) {
            recycler.m_kept.push_back(std::move(owner));
        }
    }

  private:
    Recycler() { Alive() = true; }

    // Outlives the recycler: a plain flag, valid during the whole exit.
    static std::atomic<bool>& Alive() {
        static std::atomic<bool> alive(false);
        return alive;
    }

    // Enough for the items a decoder and its host hold at once.
    static constexpr size_t kMaxKept = 32;

    std::mutex m_mutex;
    std::vector<Owner> m_kept;
};

}  // namespace MediaTypes
}  // namespace Yoruna
