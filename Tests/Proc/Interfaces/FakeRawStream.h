// A scripted parent stream of compressed packets for the stream tests: it hands out the packets
// queued in `packets` (null once they are used up), reports the duration, media type and
// description it is given, and records what its child asks of it. Single-threaded except for
// Terminate, which may come from another thread (its counter is atomic).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Core/Interfaces/Property.h"
#include "Host/CoreInt/RefCount.h"
#include "Host/MediaTypes/DataFF.h"
#include "Proc/Interfaces/Stream.h"

namespace Yoruna {
namespace Test {

// A packet without payload that carries only its times.
inline intrusive_ptr<IDataPacket> MakePacket(avTime time, avTime duration) {
    return DataPacketFF::Create(nullptr, time, time, duration, true);
}

class FakeRawStream : public Core::RefCounted<Proc::IStreamRaw> {
  public:
    // Script.
    std::deque<intrusive_ptr<IDataPacket>> packets;
    avTime duration = AV_NOPTS_VALUE;
    MediaType mediaType = MEDIA_TYPE_VIDEO;
    intrusive_ptr<const Conf::IFormatCodec> format;
    bool doSeekResult = true;
    std::function<void()> onTerminate;  // runs inside Terminate, before it counts
    std::function<void()> onRead;       // runs inside Read, before the packet is taken
    std::function<void()> onRelease;    // runs inside ReleaseInternalData, before it counts

    // Record.
    int reads = 0;
    int readsAtEnd = 0;  // reads that returned null
    std::atomic<int> terminates{0};
    int releases = 0;
    int doSeeks = 0;
    mutable int mediaTypeQueries = 0;
    std::vector<avTime> seekTargets;
    std::vector<const Proc::IStream*> seekRequesters;  // raw: a reference would make a cycle

    void Initialize(const Core::Property&) override {}
    Core::Property GetSettings() const override { return Core::Property(""); }
    avTime GetDuration() const override { return duration; }
    avTime GetPosition() override { return AV_NOPTS_VALUE; }
    intrusive_ptr<IData> ReadStream() override { return Read(); }

    void RequestSeek(avTime target, intrusive_ptr<Proc::IStream> requester) override {
        seekTargets.push_back(target);
        seekRequesters.push_back(requester.get());
    }
    bool DoSeek() override {
        ++doSeeks;
        return doSeekResult;
    }
    bool GetSeekResult() override { return true; }
    intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override { return format; }

    // A tree with one child of its own, so that additions by a child stream can be told apart.
    Core::Property GetStatistic() const override {
        Core::Property statistics("ParentStatistics");
        statistics.Add(Core::Property("Demuxer", std::string("fake")));
        return statistics;
    }

    void Terminate() override {
        if (onTerminate) {
            onTerminate();
        }
        ++terminates;
    }
    bool IsTerminated() const override { return terminates.load() != 0; }
    void ReleaseInternalData() override {
        if (onRelease) {
            onRelease();
        }
        ++releases;
    }

    intrusive_ptr<IDataPacket> Read() override {
        if (onRead) {
            onRead();
        }
        ++reads;
        if (packets.empty()) {
            ++readsAtEnd;
            return intrusive_ptr<IDataPacket>();
        }
        intrusive_ptr<IDataPacket> packet = packets.front();
        packets.pop_front();
        return packet;
    }

    MediaType GetMediaType() const override {
        ++mediaTypeQueries;
        return mediaType;
    }
};

}  // namespace Test
}  // namespace Yoruna
