// The decode adapter over a scripted codec that behaves like libavcodec's send/receive protocol
// but can yield several pictures per packet, refuse input, be busy (refuse input and have no
// picture, as libdav1d's frame threads are for a while), fail packets and get stuck: every
// packet reaches the codec once and in order, one picture leaves per call, the end of the stream
// is sent once after every kept packet, and a reset forgets what was kept.
#include "Proc/Codecs/Decoders.ff/decode_adapter.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

// What the scripted codec received, in order: a packet's id, or kEndOfStream.
const int64_t kEndOfStream = -1;

// A codec with room for one packet waiting to be decoded and a queue of decoded pictures, as
// libavcodec has (its bitstream filter's buffer and its buffered frame). A packet is decoded when
// the picture queue is empty; it yields `duration` pictures whose pts is 100 * its pts + n. A
// packet marked corrupt fails at its send. After each packet it takes, a codec with busy rounds
// refuses packets and has no picture for that many receive calls. A stuck codec refuses every
// packet and gives nothing.
class ScriptedCodecAdapter : public DecodeAdapter {
  public:
    bool m_open = true;
    bool m_stuck = false;
    int m_busyRounds = 0;
    int m_pauses = 0;                 // waits of the adapter for a busy codec
    std::vector<int64_t> m_received;  // ids of accepted packets, kEndOfStream for the end
    int m_flushes = 0;

  protected:
    bool IsOpen(AVCodecContext*) const override { return m_open; }

    int SendPacket(AVCodecContext*, const AVPacket* packet) override {
        if (m_ended) {
            return AVERROR_EOF;
        }
        if (packet == nullptr) {
            m_ended = true;
            m_received.push_back(kEndOfStream);
            return 0;
        }
        if (m_stuck || m_busy > 0) {
            return AVERROR(EAGAIN);
        }
        DecodeWaiting();
        if (m_waiting) {
            return AVERROR(EAGAIN);
        }
        m_received.push_back(packet->pts);
        if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            return AVERROR_INVALIDDATA;
        }
        m_waiting = Waiting{packet->pts, packet->duration};
        m_busy = m_busyRounds;
        if (m_busy == 0) {
            DecodeWaiting();
        }
        return 0;
    }

    int ReceiveFrame(AVCodecContext*, AVFrame* frame) override {
        if (m_busy > 0) {
            --m_busy;
            return AVERROR(EAGAIN);
        }
        DecodeWaiting();
        if (m_pictures.empty()) {
            return m_ended && !m_waiting ? AVERROR_EOF : AVERROR(EAGAIN);
        }
        frame->pts = m_pictures.front();
        m_pictures.pop_front();
        return 0;
    }

    void FlushCodec(AVCodecContext*) override {
        ++m_flushes;
        m_waiting.reset();
        m_pictures.clear();
        m_ended = false;
        m_busy = 0;
    }

    void Pause(int) override { ++m_pauses; }

  private:
    struct Waiting {
        int64_t id;
        int64_t pictures;
    };

    void DecodeWaiting() {
        if (m_waiting && m_pictures.empty()) {
            for (int64_t n = 0; n < m_waiting->pictures; ++n) {
                m_pictures.push_back(100 * m_waiting->id + n);
            }
            m_waiting.reset();
        }
    }

    std::optional<Waiting> m_waiting;
    std::deque<int64_t> m_pictures;
    bool m_ended = false;
    int m_busy = 0;
};

// Packet `id` that yields `pictures` pictures.
SafeAVPacket MakePacket(int64_t id, int64_t pictures, bool corrupt = false) {
    SafeAVPacket packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), 16) < 0) {
        ADD_FAILURE() << "cannot allocate a packet";
        return SafeAVPacket();
    }
    packet->pts = id;
    packet->duration = pictures;
    if (corrupt) {
        packet->flags |= AV_PKT_FLAG_CORRUPT;
    }
    return packet;
}

// One adapter call's outcome: the pts of its picture, kNone, or a negative AVERROR.
const int64_t kNone = 0x7fffffff;

int64_t Call(DecodeAdapter& adapter, AVFrame* frame, const AVPacket* packet) {
    frame->pts = AV_NOPTS_VALUE;
    const int result = adapter.DecodeVideo(nullptr, frame, packet);
    if (result < 0) {
        return result;
    }
    EXPECT_LE(result, 1);
    return result == 1 ? frame->pts : kNone;
}

struct StreamCase {
    const char* name;
    std::vector<int64_t> picturesPerPacket;
    bool refuses;  // the codec refuses a packet at some point, so the adapter has to keep it
    int busyRounds = 0;
};

std::ostream& operator<<(std::ostream& out, const StreamCase& c) {
    return out << c.name;
}

const StreamCase kStreamCases[] = {
    {"OnePicturePerPacket", {1, 1, 1, 1}, false},
    {"DelayedPictures", {0, 0, 1, 1, 1, 3}, false},
    {"SeveralPicturesPerPacket", {3, 1, 1, 1, 1, 1}, true},
    // Packets are still kept when the input ends; the end of the stream waits for them.
    {"KeptPacketsAtTheEnd", {3, 3, 3, 3}, true},
    {"UnevenBursts", {2, 0, 4, 0, 0, 1, 5, 1}, true},
    // The adapter waits for a busy codec: no packet piles up, and the drain does not end while
    // the codec still has packets to take.
    {"BusyAfterEveryPacket", {1, 1, 1, 2, 0, 1, 1, 1}, true, 3},
    {"BusyWithDelay", {0, 0, 1, 1, 3, 1}, true, 1},
};

class DecodeAdapterStream : public ::testing::TestWithParam<StreamCase> {};

// Each call gives at most one picture; over the packets and the drain calls that follow, every
// picture comes out once and in order, every packet reaches the codec once and in order, and the
// end of the stream is sent once, after the last packet.
TEST_P(DecodeAdapterStream, NoPacketOrPictureIsLost) {
    const StreamCase& c = GetParam();
    ScriptedCodecAdapter adapter;
    adapter.m_busyRounds = c.busyRounds;
    SafeAVFrame frame(av_frame_alloc());
    ASSERT_TRUE(frame);

    std::vector<int64_t> expectedPictures;
    std::vector<int64_t> expectedPackets;
    std::vector<int64_t> pictures;
    size_t mostKept = 0;
    for (size_t id = 0; id < c.picturesPerPacket.size(); ++id) {
        for (int64_t n = 0; n < c.picturesPerPacket[id]; ++n) {
            expectedPictures.push_back(100 * static_cast<int64_t>(id) + n);
        }
        expectedPackets.push_back(static_cast<int64_t>(id));
        const SafeAVPacket packet = MakePacket(static_cast<int64_t>(id), c.picturesPerPacket[id]);
        const int64_t out = Call(adapter, frame.get(), packet.get());
        ASSERT_GE(out, 0) << "packet " << id;
        if (out != kNone) {
            pictures.push_back(out);
        }
        mostKept = std::max(mostKept, adapter.PendingPackets());
    }
    EXPECT_EQ(mostKept > 0, c.refuses);
    // A busy codec is waited for, so no more is kept than with a codec that refuses input only
    // while it holds pictures: the packet of the call and one of the call before.
    if (c.busyRounds > 0) {
        EXPECT_LE(mostKept, 2u);
        EXPECT_GT(adapter.m_pauses, 0);
    }

    for (int i = 0; i < 100; ++i) {
        const int64_t out = Call(adapter, frame.get(), nullptr);
        ASSERT_GE(out, 0);
        if (out == kNone) {
            break;
        }
        pictures.push_back(out);
    }
    EXPECT_TRUE(adapter.IsDraining());
    EXPECT_EQ(adapter.PendingPackets(), 0u);
    // Later drain calls only receive.
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), kNone);
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), kNone);

    EXPECT_EQ(pictures, expectedPictures);
    expectedPackets.push_back(kEndOfStream);
    EXPECT_EQ(adapter.m_received, expectedPackets);
    EXPECT_EQ(adapter.m_flushes, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeAdapterStream, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

// A packet that fails is an error of its own call only; one that fails after it was kept is
// dropped without disturbing the call that sends it.
TEST(DecodeAdapter, FailedPacketIsAnErrorOfItsCallOnly) {
    ScriptedCodecAdapter adapter;
    SafeAVFrame frame(av_frame_alloc());
    ASSERT_TRUE(frame);

    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(0, 1).get()), 0);
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(1, 1, true).get()), AVERROR_INVALIDDATA);
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(2, 1).get()), 200);

    // Packet 3 leaves pictures behind, so corrupt packet 5 is refused and kept; it fails when the
    // call of packet 6 sends it, and that call goes on with its own packet.
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(3, 3).get()), 300);
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(4, 1).get()), 301);
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(5, 1, true).get()), 302);
    EXPECT_EQ(adapter.PendingPackets(), 1u);
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(6, 1).get()), 400);
    EXPECT_EQ(adapter.PendingPackets(), 0u);
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), 600);
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), kNone);
    EXPECT_EQ(adapter.m_received, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, kEndOfStream}));
}

// A reset (the codec was flushed or reopened) forgets the kept packets and the drain state: a kept
// packet is never sent afterwards, and the next drain sends the end of the stream again.
TEST(DecodeAdapter, ResetForgetsKeptPacketsAndDrainState) {
    ScriptedCodecAdapter adapter;
    SafeAVFrame frame(av_frame_alloc());
    ASSERT_TRUE(frame);

    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(0, 3).get()), 0);
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(1, 1).get()), 1);
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(2, 1).get()), 2);
    ASSERT_EQ(adapter.PendingPackets(), 1u);
    adapter.Reset();
    EXPECT_EQ(adapter.PendingPackets(), 0u);

    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(3, 1).get()), 100);
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), 300);
    EXPECT_TRUE(adapter.IsDraining());
    adapter.Reset();
    EXPECT_FALSE(adapter.IsDraining());
    // The scripted codec was not flushed, so it answers a second end of the stream with EOF,
    // which means no picture.
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), kNone);
    EXPECT_EQ(adapter.m_received, (std::vector<int64_t>{0, 1, 3, kEndOfStream}));
    EXPECT_TRUE(adapter.IsDraining());
}

// A packet after the end of the stream starts the codec afresh instead of being refused.
TEST(DecodeAdapter, PacketAfterDrainFlushesAndDecodes) {
    ScriptedCodecAdapter adapter;
    SafeAVFrame frame(av_frame_alloc());
    ASSERT_TRUE(frame);

    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(0, 0).get()), kNone);
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), kNone);
    ASSERT_TRUE(adapter.IsDraining());
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(1, 1).get()), 100);
    EXPECT_EQ(adapter.m_flushes, 1);
    EXPECT_FALSE(adapter.IsDraining());
    EXPECT_EQ(adapter.m_received, (std::vector<int64_t>{0, kEndOfStream, 1}));
}

// A codec that refuses every packet and gives nothing back, and a codec that is not open: the
// calls give no picture, and the kept packets stay bounded.
TEST(DecodeAdapter, StuckOrClosedCodecGivesNothing) {
    ScriptedCodecAdapter adapter;
    SafeAVFrame frame(av_frame_alloc());
    ASSERT_TRUE(frame);
    adapter.m_stuck = true;
    for (int64_t id = 0; id < 1000; ++id) {
        ASSERT_EQ(Call(adapter, frame.get(), MakePacket(id, 1).get()), kNone);
    }
    EXPECT_GT(adapter.PendingPackets(), 0u);
    EXPECT_LE(adapter.PendingPackets(), 64u);
    // Each call waited a bounded while for it.
    EXPECT_GT(adapter.m_pauses, 0);
    EXPECT_LT(adapter.m_pauses, 1000 * 10000);
    // Draining never gets to send the end of the stream, and ends all the same.
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), kNone);
    EXPECT_FALSE(adapter.IsDraining());
    EXPECT_TRUE(adapter.m_received.empty());

    adapter.m_open = false;
    EXPECT_EQ(Call(adapter, frame.get(), MakePacket(0, 1).get()), AVERROR(EINVAL));
    EXPECT_EQ(Call(adapter, frame.get(), nullptr), AVERROR(EINVAL));
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
