// Reading: packets of the input as packet objects on the host's timeline, the key-packet rule,
// and the queues that keep other streams' packets until their streams read them.
#include "Host/Demuxer/DemuxerInput.h"

#include <algorithm>

#include "Host/Demuxer/CountedTimes.h"
#include "Host/Demuxer/StreamEnd.h"
#include "Host/MediaTypes/DataFF.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Yoruna {
namespace Host {
namespace detail {

namespace {

// av_read_frame may ask to be called again; a demuxer that keeps asking is treated as ended.
const int kMaxRetries = 64;

}  // namespace

intrusive_ptr<IDataPacket> DemuxerInput::Read(unsigned index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stream& stream = *m_streams.at(index);
    if (m_round.pending && !m_round.performed && !stream.terminated.load()) {
        // Reading before DoSeek still starts at the requested place.
        PerformSeekRound();
    }
    for (;;) {
        if (stream.terminated.load()) {
            return Packet();
        }
        if (!stream.queue.empty()) {
            Packet packet = TakeFront(stream);
            Deliver(stream, packet);
            return packet;
        }
        if (m_eof || (stream.attachedPicture && stream.pictureRead)) {
            return Packet();
        }
        unsigned from = 0;
        Packet packet = ReadInputPacket(from);
        if (!packet) {
            continue;
        }
        Stream& owner = *m_streams[from];
        if (!Admit(owner, packet)) {
            continue;
        }
        if (from == index) {
            Deliver(stream, packet);
            return packet;
        }
        Enqueue(owner, packet);
    }
}

DemuxerInput::Packet DemuxerInput::ReadInputPacket(unsigned& index) {
    AVPacket* packet = m_packet.get();
    int retries = 0;
    for (;;) {
        const int ret = av_read_frame(m_format.get(), packet);
        if (ret == AVERROR(EAGAIN) && ++retries < kMaxRetries) {
            continue;
        }
        if (ret < 0) {
            // As for the ffmpeg command, any failure ends the input.
            m_eof = true;
            return Packet();
        }
        if (packet->stream_index < 0 ||
            static_cast<size_t>(packet->stream_index) >= m_streams.size()) {
            // A stream that appeared after the streams were listed has no reader.
            av_packet_unref(packet);
            continue;
        }
        index = static_cast<unsigned>(packet->stream_index);
        ++m_inputPackets;
        m_inputBytes += static_cast<unsigned long long>(std::max(packet->size, 0));
        if (m_countedTimes) {
            m_countedTimes->Correct(packet);
        }
        Stream& stream = *m_streams[index];
        if (stream.attachedPicture) {
            stream.pictureRead = true;
        }
        if (stream.chained) {
            CarryChainedTimes(stream, packet);
        }
        if (m_discontinuous) {
            FollowDiscontinuity(stream, packet);
        }
        const avTime time = ToTimeline(packet->pts, stream.timeBase);
        avTime decodeTime = ToTimeline(packet->dts, stream.timeBase);
        if (time != AV_NOPTS_VALUE && (m_furthestRead == AV_NOPTS_VALUE || time > m_furthestRead)) {
            m_furthestRead = time;
        }
        avTime duration = 0;
        if (packet->duration > 0) {
            duration = av_rescale_q(packet->duration, stream.timeBase, kMicroseconds);
            if (duration == AV_NOPTS_VALUE) {
                duration = 0;
            }
        }
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (packet->pts != AV_NOPTS_VALUE) {
            packet->pts = SaturatingSub(packet->pts, stream.startOffset);
        }
        if (packet->dts != AV_NOPTS_VALUE) {
            packet->dts = SaturatingSub(packet->dts, stream.startOffset);
        }
        const bool untimed = packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE;
        DeriveDecodeTime(stream, packet);
        KeepPalette(stream, packet);
        if (untimed && packet->dts != AV_NOPTS_VALUE) {
            // Already on the timeline; the AVPacket keeps the same time in its own time base.
            decodeTime = av_rescale_q(packet->dts, stream.timeBase, kMicroseconds);
        }
        packet->time_base = stream.timeBase;
        struct Unref {
            AVPacket* packet;
            ~Unref() { av_packet_unref(packet); }
        } unref{packet};
        return DataPacketFF::Create(packet, time, decodeTime, duration, key);
    }
}

void DemuxerInput::KeepPalette(Stream& stream, AVPacket* packet) {
    size_t size = 0;
    const uint8_t* palette = av_packet_get_side_data(packet, AV_PKT_DATA_PALETTE, &size);
    if (palette != nullptr && size > 0) {
        stream.palette.assign(palette, palette + size);
        return;
    }
    if (!stream.paletteDue || stream.palette.empty() || packet->size <= 0) {
        return;
    }
    uint8_t* added = av_packet_new_side_data(packet, AV_PKT_DATA_PALETTE, stream.palette.size());
    if (added != nullptr) {
        std::copy(stream.palette.begin(), stream.palette.end(), added);
    }
}

void DemuxerInput::ReadFirstPalettes() {
    auto due = [this]() {
        return std::any_of(m_streams.begin(), m_streams.end(),
                           [](const std::unique_ptr<Stream>& s) { return s->paletteFirst; });
    };
    while (due()) {
        unsigned from = 0;
        const Packet packet = ReadInputPacket(from);
        if (!packet) {
            break;
        }
        Stream& owner = *m_streams[from];
        owner.paletteFirst = false;
        if (Admit(owner, packet)) {
            Enqueue(owner, packet);
        }
        if (owner.queue.size() >= m_maxQueued || owner.queuedBytes >= m_maxQueuedBytes) {
            break;  // a full queue would drop the packets read first
        }
    }
}

void DemuxerInput::CarryChainedTimes(Stream& stream, AVPacket* packet) const {
    if (!stream.chainUntimed && packet->pts != AV_NOPTS_VALUE) {
        if (stream.chainLastPts == AV_NOPTS_VALUE || packet->pts >= stream.chainLastPts) {
            stream.chainLastPts = packet->pts;
            return;
        }
        // The next part begins (its header packets first). Its times are no longer those of
        // the timeline, nor is their unit.
        stream.chainUntimed = true;
    }
    if (stream.chainUntimed) {
        packet->pts = AV_NOPTS_VALUE;
        packet->dts = AV_NOPTS_VALUE;
        stream.nextDecodeTime = AV_NOPTS_VALUE;
    }
}

void DemuxerInput::FollowDiscontinuity(Stream& stream, AVPacket* packet) {
    // Decode times only: they increase within a part, whatever the codec reorders.
    const int64_t raw = packet->dts;
    const bool timing =
        stream.mediaType == MEDIA_TYPE_VIDEO || stream.mediaType == MEDIA_TYPE_AUDIO;
    const avTime own = raw != AV_NOPTS_VALUE && timing
                           ? av_rescale_q(raw, stream.timeBase, kMicroseconds)
                           : AV_NOPTS_VALUE;
    if (own != AV_NOPTS_VALUE) {
        avTime time = SaturatingAdd(own, m_discontinuityOffset);
        if (m_lastTime != AV_NOPTS_VALUE) {
            const avTime delta = SaturatingSub(time, m_lastTime);
            if (IsDiscontinuity(delta, time, stream.nextTime)) {
                // Right after the input's last packet, and no earlier than where this stream's
                // next one was due, so that no picture shares its time with the one before.
                const avTime target =
                    stream.nextTime != AV_NOPTS_VALUE && stream.nextTime > m_lastTime
                        ? stream.nextTime
                        : m_lastTime;
                m_discontinuityOffset =
                    SaturatingAdd(m_discontinuityOffset, SaturatingSub(target, time));
                time = target;
                for (auto& other : m_streams) {
                    other->afterDiscontinuity = other.get() != &stream;
                }
            } else if (stream.afterDiscontinuity && stream.nextTime != AV_NOPTS_VALUE &&
                       time < stream.nextTime) {
                // The other streams moved on by as much; a little more keeps this one's
                // pictures apart from the ones before.
                m_discontinuityOffset =
                    SaturatingAdd(m_discontinuityOffset, SaturatingSub(stream.nextTime, time));
                time = stream.nextTime;
            }
            stream.afterDiscontinuity = false;
        }
        m_lastTime = time;
        const int64_t step = packet->duration > 0 ? packet->duration : stream.frameStep;
        const avTime duration = step > 0 ? av_rescale_q(step, stream.timeBase, kMicroseconds) : 0;
        stream.nextTime =
            duration != AV_NOPTS_VALUE ? SaturatingAdd(time, duration) : AV_NOPTS_VALUE;
    }
    if (m_discontinuityOffset != 0) {
        const int64_t shift = av_rescale_q(m_discontinuityOffset, kMicroseconds, stream.timeBase);
        if (shift != AV_NOPTS_VALUE) {
            if (packet->pts != AV_NOPTS_VALUE) {
                packet->pts = SaturatingAdd(packet->pts, shift);
            }
            if (packet->dts != AV_NOPTS_VALUE) {
                packet->dts = SaturatingAdd(packet->dts, shift);
            }
        }
    }
}

void DemuxerInput::DeriveDecodeTime(Stream& stream, AVPacket* packet) const {
    const int64_t step = packet->duration > 0 ? packet->duration : stream.frameStep;
    if (packet->dts != AV_NOPTS_VALUE) {
        stream.nextDecodeTime = step > 0 ? SaturatingAdd(packet->dts, step) : AV_NOPTS_VALUE;
        return;
    }
    if (packet->pts != AV_NOPTS_VALUE) {
        // A packet with a presentation time keeps its times as libavformat gave them.
        stream.nextDecodeTime = AV_NOPTS_VALUE;
        return;
    }
    if (stream.nextDecodeTime == AV_NOPTS_VALUE) {
        return;  // a previous packet's duration is unknown: nothing to count from
    }
    packet->dts = stream.nextDecodeTime;
    stream.nextDecodeTime = step > 0 ? SaturatingAdd(stream.nextDecodeTime, step) : AV_NOPTS_VALUE;
}

bool DemuxerInput::Admit(Stream& stream, const Packet& packet) {
    if (!stream.restored.empty()) {
        const auto restored =
            std::find_if(stream.restored.begin(), stream.restored.end(),
                         [&packet](const Packet& put) { return SamePacket(*put, *packet); });
        if (restored != stream.restored.end()) {
            stream.restored.erase(restored);
            return false;
        }
    }
    const bool key = packet->IsKeyFrame();
    if (stream.waitKey) {
        // A stream that never flags key packets is not held back.
        if (!key && stream.keySeen) {
            ++stream.dropped;
            return false;
        }
        stream.waitKey = false;
    }
    if (key) {
        stream.keySeen = true;
    }
    // The palette given again after a seek has reached an admitted packet.
    stream.paletteDue = false;
    return true;
}

void DemuxerInput::Enqueue(Stream& stream, const Packet& packet) {
    stream.queue.push_back(packet);
    stream.queuedBytes += PacketBytes(*packet);
    while (stream.queue.size() > 1 &&
           (stream.queue.size() > m_maxQueued || stream.queuedBytes > m_maxQueuedBytes)) {
        TakeFront(stream);
        ++stream.dropped;
    }
}

DemuxerInput::Packet DemuxerInput::TakeFront(Stream& stream) {
    Packet packet = std::move(stream.queue.front());
    stream.queue.pop_front();
    stream.queuedBytes -= PacketBytes(*packet);
    return packet;
}

void DemuxerInput::Deliver(Stream& stream, const Packet& packet) {
    ++stream.packets;
    stream.bytes += PacketBytes(*packet);
    const avTime time = PacketTime(*packet);
    if (time != AV_NOPTS_VALUE) {
        stream.position.store(time);
    }
}

void DemuxerInput::ClearQueues() {
    for (auto& stream : m_streams) {
        stream->ClearQueue();
    }
}

void DemuxerInput::ReleaseInternalData(unsigned index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stream& stream = *m_streams.at(index);
    if (!stream.queue.empty()) {
        stream.dropped += stream.queue.size();
        stream.ClearQueue();
        // The decoder is reopened, so its next picture must come from a key packet.
        stream.waitKey = stream.keyed;
    }
}

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
