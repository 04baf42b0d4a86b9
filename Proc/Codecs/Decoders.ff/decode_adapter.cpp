#include "Proc/Codecs/Decoders.ff/decode_adapter.h"

#include <chrono>
#include <thread>

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {

// libavcodec refuses input only while it holds output, and each call takes one picture out, so
// the queue stays as short as the codec's pictures-per-packet surplus. A codec that refuses input
// and gives nothing out breaks that rule: for a moment while its threads work (it is waited for),
// or for good; the bound keeps the latter from growing memory without end.
const size_t kMaxPendingPackets = 64;

// How long a busy codec is waited for: first by yielding to its threads, then in short sleeps,
// about a second in all. libavcodec's codecs are busy for a few milliseconds at most; the bound
// keeps a codec that never answers from hanging the caller.
const int kYieldRounds = 1000;
const int kPauseMicroseconds = 500;
const int kMaxBusyRounds = kYieldRounds + 2000;

bool IsDrainPacket(const AVPacket* packet) {
    return packet == nullptr || (packet->data == nullptr && packet->size == 0);
}

}  // namespace

DecodeAdapter::DecodeAdapter() : m_draining(false) {}

DecodeAdapter::~DecodeAdapter() = default;

bool DecodeAdapter::IsOpen(AVCodecContext* codec) const {
    return codec != nullptr && avcodec_is_open(codec) != 0;
}

int DecodeAdapter::SendPacket(AVCodecContext* codec, const AVPacket* packet) {
    return avcodec_send_packet(codec, packet);
}

int DecodeAdapter::ReceiveFrame(AVCodecContext* codec, AVFrame* frame) {
    return avcodec_receive_frame(codec, frame);
}

void DecodeAdapter::FlushCodec(AVCodecContext* codec) {
    avcodec_flush_buffers(codec);
}

void DecodeAdapter::Pause(int round) {
    if (round < kYieldRounds) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(kPauseMicroseconds));
    }
}

void DecodeAdapter::Reset() {
    m_pending.clear();
    m_draining = false;
}

bool DecodeAdapter::SendPending(AVCodecContext* codec) {
    while (!m_pending.empty()) {
        const int result = SendPacket(codec, m_pending.front().get());
        if (result == AVERROR(EAGAIN)) {
            return false;
        }
        // A kept packet that fails belongs to an earlier call, which has returned already;
        // there is nobody left to report its error to.
        m_pending.pop_front();
    }
    return true;
}

int DecodeAdapter::Queue(AVCodecContext* codec, const AVPacket* packet) {
    if (SendPending(codec)) {
        const int result = SendPacket(codec, packet);
        if (result != AVERROR(EAGAIN)) {
            return result < 0 ? result : 0;
        }
    }
    return Keep(packet);
}

int DecodeAdapter::Keep(const AVPacket* packet) {
    SafeAVPacket copy(av_packet_alloc());
    if (!copy) {
        return AVERROR(ENOMEM);
    }
    const int result = av_packet_ref(copy.get(), packet);
    if (result < 0) {
        return result;
    }
    if (m_pending.size() >= kMaxPendingPackets) {
        m_pending.pop_front();
    }
    m_pending.push_back(std::move(copy));
    return 0;
}

int DecodeAdapter::DecodeVideo(AVCodecContext* codec, AVFrame* frame, const AVPacket* packet) {
    if (!IsOpen(codec)) {
        return AVERROR(EINVAL);
    }
    const bool drain = IsDrainPacket(packet);
    if (!drain) {
        if (m_draining) {
            // A drained codec refuses all further input. The older API went on decoding after an
            // empty packet, so start the codec afresh instead of losing the rest of the stream.
            FlushCodec(codec);
            Reset();
        }
        const int queued = Queue(codec, packet);
        if (queued < 0) {
            return queued;
        }
    }

    for (int round = 0;; ++round) {
        // A packet call has sent what it could already.
        if ((drain || round > 0) && !m_pending.empty()) {
            SendPending(codec);
        }
        if (drain && !m_draining && m_pending.empty()) {
            // The end of the stream is sent once, after every kept packet; AVERROR_EOF here only
            // says the codec knew already.
            SendPacket(codec, nullptr);
            m_draining = true;
        }
        const int result = ReceiveFrame(codec, frame);
        if (result == 0) {
            return 1;
        }
        const bool busy = !m_pending.empty() || m_draining;
        if (result == AVERROR(EAGAIN) && busy && round < kMaxBusyRounds) {
            // The codec refuses input, or has had its end, and has no picture yet: its worker
            // threads are still decoding what it took (libdav1d does this). Without waiting, the
            // kept packets would pile up, and a drain would end before the codec was done.
            Pause(round);
            continue;
        }
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return 0;
        }
        return result;
    }
}

int DecodeAdapter::ReceiveAll(AVCodecContext* codec, AVFrame* frame,
                              const std::function<void(AVFrame*)>& onFrame) {
    int frames = 0;
    for (;;) {
        const int result = ReceiveFrame(codec, frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return frames;
        }
        if (result < 0) {
            // libavcodec has dropped the rest of the failed packet already.
            return result;
        }
        FrameUnrefGuard unref(frame);
        onFrame(frame);
        ++frames;
    }
}

int DecodeAdapter::DecodeAudio(AVCodecContext* codec, AVFrame* frame, const AVPacket* packet,
                               const std::function<void(AVFrame*)>& onFrame) {
    if (!IsOpen(codec)) {
        return AVERROR(EINVAL);
    }
    int frames = 0;
    if (!IsDrainPacket(packet)) {
        if (m_draining) {
            // A drained codec refuses all further input; start it afresh for the new packets.
            FlushCodec(codec);
            Reset();
        }
        int sent = SendPacket(codec, packet);
        if (sent == AVERROR(EAGAIN)) {
            // Every call takes all output, so a refusal means frames are still waiting: take
            // them and offer the packet once more.
            frames = ReceiveAll(codec, frame, onFrame);
            if (frames < 0) {
                return frames;
            }
            sent = SendPacket(codec, packet);
        }
        if (sent < 0) {
            return sent;
        }
    } else if (!m_draining) {
        // AVERROR_EOF here only says the codec knew already.
        SendPacket(codec, nullptr);
        m_draining = true;
    }
    const int received = ReceiveAll(codec, frame, onFrame);
    return received < 0 ? received : frames + received;
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
