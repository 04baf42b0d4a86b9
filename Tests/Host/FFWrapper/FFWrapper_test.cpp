// FIFO writing, time conversion and the codec-context registry of the FFmpeg support library.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/fifo.h>
}

#include "Host/FFWrapper/FFWrapper.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace {

// unique_ptr hands over a plain pointer while av_fifo_freep2 wants the address of one, so the
// by-value parameter supplies it. Only that local copy is set to null.
struct FreeFifo {
    void operator()(AVFifo* fifo) const { av_fifo_freep2(&fifo); }
};
typedef std::unique_ptr<AVFifo, FreeFifo> Fifo;

// The result depends only on count and seed, so a failure repeats exactly. The i >> 9 term matters
// because i * 131 alone repeats every 256 bytes: with seed 1, bytes 0 and 256 are both 17 but byte
// 512 is 18, so data displaced by a large power of two can still be noticed.
std::vector<uint8_t> Bytes(size_t count, unsigned seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    }
    return bytes;
}

// The FIFO's own growth stops at 1 MiB; every byte written must still come out, in order.
TEST(FifoWriteTest, GrowsPastTheAutomaticLimitAndKeepsEveryByte) {
    // The element size of 1 makes FIFO element counts equal to byte counts, which the comparisons
    // with expected.size() below rely on.
    Fifo fifo(av_fifo_alloc2(4096, 1, AV_FIFO_FLAG_AUTO_GROW));
    ASSERT_TRUE(fifo);
    std::vector<uint8_t> expected;
    // Pieces of several sizes, one of them larger than the limit on its own.
    const size_t sizes[] = {1000, 65536, 300000, 1500000, 7, 900000};
    unsigned seed = 0;
    for (size_t size : sizes) {
        // A new seed for each piece shifts its pattern by 17, so pieces that come out swapped do
        // not compare equal.
        std::vector<uint8_t> piece = Bytes(size, ++seed);
        EXPECT_EQ(FIFO_write(fifo.get(), piece.data(), static_cast<int>(size)),
                  static_cast<int>(size));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    // Guards the test's own data: the sizes add up to 2766543 bytes, above 2 MiB (2097152), so
    // shrinking the list cannot quietly turn this into a test that stays within the limit.
    ASSERT_GT(expected.size(), size_t(1) << 21);
    ASSERT_EQ(av_fifo_can_read(fifo.get()), expected.size());
    std::vector<uint8_t> read(expected.size());
    // av_fifo_read returns 0 on success, not a count, hence the check for a non-negative result.
    ASSERT_GE(av_fifo_read(fifo.get(), read.data(), read.size()), 0);
    EXPECT_EQ(read, expected);
}

TEST(FifoWriteTest, RefusesBadArgumentsWithoutWriting) {
    Fifo fifo(av_fifo_alloc2(16, 1, AV_FIFO_FLAG_AUTO_GROW));
    uint8_t byte = 1;
    EXPECT_LT(FIFO_write(fifo.get(), &byte, -1), 0);
    EXPECT_LT(FIFO_write(nullptr, &byte, 1), 0);
    EXPECT_LT(FIFO_write(fifo.get(), nullptr, 1), 0);
    // A length of zero is not an error: it reports 0 bytes written, whereas the refused calls
    // above give negative values.
    EXPECT_EQ(FIFO_write(fifo.get(), &byte, 0), 0);
    // Checked once after all the calls, so a byte left behind by any of them shows up here.
    EXPECT_EQ(av_fifo_can_read(fifo.get()), 0u);
}

// The expected value is time * den / (1000000 * num), rounded. For 5 us at 1/90000 that is 450000
// / 1000000 = 0.45, so 0. AV_NOPTS_VALUE marks a missing time and has to come back unscaled, even
// for a base of 1/1000000.
TEST(GlobalToStreamTest, ConvertsMicrosecondsToNearestUnit) {
    struct Case {
        long long time;
        AVRational base;
        long long expected;
    };
    const Case cases[] = {
        {0, {1, 90000}, 0},
        {1000000, {1, 90000}, 90000},
        {5, {1, 90000}, 0},  // 0.45 units
        {6, {1, 90000}, 1},  // 0.54 units
        {-6, {1, 90000}, -1},
        {500, {1, 1000}, 1},  // halfway rounds away from zero
        {-500, {1, 1000}, -1},
        {1000000, {1001, 30000}, 30},  // 29.97 frames
        {3600000000LL, {1, 44100}, 158760000},
        {AV_NOPTS_VALUE, {1, 90000}, AV_NOPTS_VALUE},
        {AV_NOPTS_VALUE, {1, 1000000}, AV_NOPTS_VALUE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(global_to_stream(c.time, c.base), c.expected)
            << c.time << " in " << c.base.num << "/" << c.base.den;
    }
}

// Entries are looked up by input context together with stream index, so index 0 of two inputs must
// give two different codec contexts. Contexts allocated without a codec are enough, because only
// their addresses are compared.
TEST(StreamCodecContextTest, FindsWhatWasAttachedPerInputAndStream) {
    Proc::SafeAVFormatContext first(avformat_alloc_context());
    Proc::SafeAVFormatContext second(avformat_alloc_context());
    Proc::SafeAVCodecContext a(avcodec_alloc_context3(nullptr));
    Proc::SafeAVCodecContext b(avcodec_alloc_context3(nullptr));
    Proc::SafeAVCodecContext c(avcodec_alloc_context3(nullptr));
    ASSERT_TRUE(first && second && a && b && c);

    // Looking up an input before anything was attached gives null instead of failing.
    EXPECT_EQ(StreamCodecContext(first.get(), 0), nullptr);
    AttachStreamCodecContext(first.get(), 0, a.get());
    AttachStreamCodecContext(first.get(), 1, b.get());
    AttachStreamCodecContext(second.get(), 0, c.get());
    EXPECT_EQ(StreamCodecContext(first.get(), 0), a.get());
    EXPECT_EQ(StreamCodecContext(first.get(), 1), b.get());
    EXPECT_EQ(StreamCodecContext(first.get(), 2), nullptr);
    EXPECT_EQ(StreamCodecContext(second.get(), 0), c.get());

    // A later attach replaces; a null one detaches that stream only.
    AttachStreamCodecContext(first.get(), 0, c.get());
    EXPECT_EQ(StreamCodecContext(first.get(), 0), c.get());
    AttachStreamCodecContext(first.get(), 0, nullptr);
    EXPECT_EQ(StreamCodecContext(first.get(), 0), nullptr);
    // Stream 1 must survive the detach of stream 0 of the same input.
    EXPECT_EQ(StreamCodecContext(first.get(), 1), b.get());

    // Detaching an input forgets its streams and leaves other inputs alone.
    DetachStreamCodecContexts(first.get());
    EXPECT_EQ(StreamCodecContext(first.get(), 1), nullptr);
    EXPECT_EQ(StreamCodecContext(second.get(), 0), c.get());
    // Both inputs are detached while their contexts still exist; the smart pointers free them at
    // the end of the scope.
    DetachStreamCodecContexts(second.get());
    EXPECT_EQ(StreamCodecContext(second.get(), 0), nullptr);
}

}  // namespace
}  // namespace Yoruna
