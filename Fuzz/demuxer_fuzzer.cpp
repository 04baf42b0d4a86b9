// The host's demuxer over arbitrary bytes read from memory (MemoryInput): open, then read the
// packets of all streams in turn, with a seek round, statistics and a release on the way. The
// last bytes of the input choose where the seek goes and when the calls come, so libFuzzer can
// steer them while the front of the input stays a container. Exceptions of the host's types are
// outcomes; crashes, leaks, hangs and sanitizer reports are findings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Fuzz/PacketFuzzer.h"
#include "Host/Demuxer/Demuxer.h"
#include "Host/Demuxer/InputSource.h"

using namespace Yoruna;

namespace {

// Packets over all streams; enough for the small inputs of the corpus.
const int kMaxPackets = 3000;

void Demux(const uint8_t* data, size_t size) {
    const uint8_t steer = size > 0 ? data[size - 1] : 0;
    const uint8_t target = size > 1 ? data[size - 2] : 0;
    Host::MemoryInput input(data, size);
    Host::DemuxerOptions options;
    options.source = &input;
    // Small bounds, so that the queue limits are reached too.
    options.maxQueuedPackets = 64 + steer;
    options.maxQueuedBytes = 1u << 20;
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open("memory", options);
    std::vector<intrusive_ptr<Proc::IStreamRaw>> streams;
    for (unsigned i = 0; i < demuxer->GetStreamCount(); ++i) {
        if (intrusive_ptr<Proc::IStreamRaw> stream = demuxer->GetStream(i)) {
            stream->GetDuration();
            stream->GetFormatCodecBase();
            streams.push_back(stream);
        }
    }
    const int seekAt = steer % 64;
    const int releaseAt = (steer / 4) % 128;
    int packets = 0;
    bool reading = true;
    for (int round = 0; reading && packets < kMaxPackets; ++round) {
        reading = false;
        for (size_t s = 0; s < streams.size(); ++s) {
            // Streams are read unevenly, so that the others queue.
            const int reads = (s == steer % streams.size()) ? 3 : 1;
            for (int r = 0; r < reads; ++r) {
                const intrusive_ptr<IDataPacket> packet = streams[s]->Read();
                if (!packet) {
                    break;
                }
                reading = true;
                ++packets;
                const AVPacket* av = packet->GetAVPacket();
                if (av->size > 0) {
                    Fuzz::TouchBytes(av->data, static_cast<size_t>(av->size));
                }
                packet->GetTime();
                streams[s]->GetPosition();
            }
        }
        if (round == seekAt && !streams.empty()) {
            // A target anywhere in the first 25 s, on one stream or all of them.
            const avTime time = static_cast<avTime>(target) * 100000;
            for (size_t s = 0; s < streams.size(); ++s) {
                if ((steer & 1) || s == 0) {
                    streams[s]->RequestSeek(time, nullptr);
                }
            }
            streams[0]->DoSeek();
            streams[0]->GetStatistic();
        }
        if (round == releaseAt && !streams.empty()) {
            streams[steer % streams.size()]->ReleaseInternalData();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::InitializeFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        Demux(data, size);
    } catch (const Yoruna::Exception&) {
        // An input that cannot be opened or holds no media.
    }
    return 0;
}
