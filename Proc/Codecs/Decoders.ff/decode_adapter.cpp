#include "Proc/Codecs/Decoders.ff/decode_adapter.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {

// libavcodec refuses input only while it holds output, and each call takes one picture out, so
// the queue stays as short as the codec's pictures-per-packet surplus. A codec that refuses input
// and gives nothing out breaks that rule; the bound keeps it from growing memory without end.
const size_t kMaxPendingPackets = 64;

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
    if (!IsDrainPacket(packet)) {
        if (m_draining) {
            // A drained codec refuses all further input. The older API went on decoding after an
            // empty packet, so start the codec afresh instead of losing the rest of the stream.
            FlushCodec(codec);
            Reset();
        }
        if (SendPending(codec)) {
            const int result = SendPacket(codec, packet);
            if (result == AVERROR(EAGAIN)) {
                const int kept = Keep(packet);
                if (kept < 0) {
                    return kept;
                }
            } else if (result < 0) {
                return result;
            }
        } else {
            const int kept = Keep(packet);
            if (kept < 0) {
                return kept;
            }
        }
    } else if (!m_draining && SendPending(codec)) {
        // The end of the stream is sent once, after every kept packet; AVERROR_EOF here only says
        // the codec knew already.
        SendPacket(codec, nullptr);
        m_draining = true;
    }

    const int result = ReceiveFrame(codec, frame);
    if (result == 0) {
        return 1;
    }
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        return 0;
    }
    return result;
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
