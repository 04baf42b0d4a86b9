// The base of every stream that the plug-in hands to the host: a stream of type IStreamThis read
// from one parent stream of type IStreamParent.
//
// The base owns what all such streams share: a reference to the parent, the reading position, the
// terminated flag, one read-ahead slot and the entry points of the seek protocol. The derived class
// supplies the reading and seeking primitives (ReadInternal, RequestSeekInternal, DoSeekInternal).
//
// Ownership: the stream holds one reference to its parent for its whole life; an item read ahead
// by GetPosition is held until Read returns it or a seek or ReleaseInternalData drops it.
//
// Threading: the stream has no thread of its own and may be called from any host thread. Read, a
// GetPosition that reads ahead, RequestSeek and ReleaseInternalData are serialised by one recursive
// mutex, held for the whole read (decoding included); a derived class that overrides
// ReleaseInternalData or GetSeekResult takes it for the whole call. DoSeek, Terminate,
// IsTerminated and GetDuration take no lock; the position and the terminated flag are atomics, so
// Terminate from another thread while a Read runs, and the lock-free fast path of GetPosition, are
// safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "Core/Interfaces/Exceptions.h"
#include "Host/CoreInt/TimeMath.h"
#include "Host/CoreInt/Types.h"
#include "Proc/Interfaces/Stream.h"

namespace Yoruna {
namespace Proc {

namespace StreamTime {

// The end of an item that starts at `start` and lasts `duration`. An item without a start has no
// known end, and one without a duration ends where it starts.
inline avTime ItemEnd(avTime start, avTime duration) {
    if (start == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    if (duration == AV_NOPTS_VALUE) {
        return start;
    }
    return Time::SaturatingAdd(start, duration);
}

}  // namespace StreamTime

template <class IStreamParent, class IStreamThis>
class StreamImpl : public virtual IStreamThis {
  public:
    // The pointer type that IStreamThis::Read returns (intrusive_ptr<IDataVideo> and so on).
    typedef typename std::decay<decltype(std::declval<IStreamThis&>().Read())>::type DataPtr;
    typedef typename DataPtr::element_type Data;

    // Throws std::invalid_argument (with the call stack) when parentStream is null.
    explicit StreamImpl(const intrusive_ptr<IStreamParent>& parentStream)
        : m_position(AV_NOPTS_VALUE),
          m_pendingData(),
          m_parentStream(parentStream),
          m_terminated(0) {
        if (!m_parentStream) {
            YORUNA_THROW_STD(std::invalid_argument("parentStream is NULL."));
        }
    }

    ~StreamImpl() override {}

    StreamImpl(const StreamImpl&) = delete;
    StreamImpl& operator=(const StreamImpl&) = delete;

    avTime GetDuration() const override { return m_parentStream->GetDuration(); }

    // The reading position. While none is known, reads one item ahead (kept for the next Read)
    // and reports its start; AV_NOPTS_VALUE when nothing could be read.
    avTime GetPosition() override {
        const avTime position = m_position.load();
        if (position != AV_NOPTS_VALUE) {
            return position;
        }
        boost::unique_lock<boost::recursive_mutex> lock(m_apiMutex);
        if (!m_pendingData) {
            m_pendingData = ReadInternal();
        }
        if (m_pendingData) {
            m_position.store(m_pendingData->GetTime());
        }
        return m_position.load();
    }

    // The item read ahead by GetPosition, else the next item of ReadInternal; null when no more
    // items come. A returned item moves the position to its end.
    DataPtr Read() override {
        boost::unique_lock<boost::recursive_mutex> lock(m_apiMutex);
        DataPtr data;
        if (m_pendingData) {
            data.swap(m_pendingData);
        } else {
            data = ReadInternal();
        }
        if (data) {
            m_position.store(StreamTime::ItemEnd(data->GetTime(), data->GetDuration()));
        }
        return data;
    }

    intrusive_ptr<IData> ReadStream() override { return Read(); }

    // Revives a terminated stream, clamps the target to the timeline (0 to the duration), forgets
    // the position and the read-ahead item, and forwards the request to the derived class.
    void RequestSeek(avTime target, intrusive_ptr<IStream> requester) override {
        boost::unique_lock<boost::recursive_mutex> lock(m_apiMutex);
        m_terminated.store(0);
        const avTime duration = GetDuration();
        if (duration != AV_NOPTS_VALUE && target > duration) {
            target = duration - 1;
        }
        // The timeline starts at 0: a target before it (or none) is the start. Kept, it would
        // have the gap fillers begin before 0 and judge the seek failed.
        if (target < 0) {
            target = 0;
        }
        m_position.store(AV_NOPTS_VALUE);
        m_pendingData.reset();
        RequestSeekInternal(target, requester);
    }

    bool DoSeek() override { return DoSeekInternal(); }

    bool GetSeekResult() override { return true; }

    // Sets the flag first, so that a Read running on another thread stops at its next check.
    void Terminate() override {
        m_terminated.store(1);
        m_parentStream->Terminate();
    }

    bool IsTerminated() const override { return m_terminated.load() != 0; }

    void ReleaseInternalData() override {
        boost::unique_lock<boost::recursive_mutex> lock(m_apiMutex);
        m_pendingData.reset();
        m_parentStream->ReleaseInternalData();
    }

  protected:
    // The next item, or null when none comes. Called under m_apiMutex.
    virtual DataPtr ReadInternal() = 0;
    // Called under m_apiMutex with the clamped target.
    virtual void RequestSeekInternal(avTime target, intrusive_ptr<IStream> requester) = 0;
    virtual bool DoSeekInternal() = 0;

    boost::recursive_mutex m_apiMutex;
    std::atomic<avTime> m_position;  // AV_NOPTS_VALUE while no position is known
    DataPtr m_pendingData;           // read ahead by GetPosition, not yet returned by Read
    intrusive_ptr<IStreamParent> m_parentStream;  // never null
    std::atomic<int32_t> m_terminated;            // 0 running, 1 after Terminate
};

}  // namespace Proc
}  // namespace Yoruna
