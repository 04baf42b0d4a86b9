/*
 * Checks how the packet and subtitle items take over FFmpeg data, and which times they report. A
 * packet or subtitle is built by hand and passed to Create, and the item is then read back through
 * its getters. Ownership moves at Create: the packet tests look for an emptied source and for no
 * leftovers from a dropped item, the subtitle test for buffers that live as long as the last
 * reference. The parameterised cases at the end pin down the time arithmetic, including its
 * limits.
 */
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "Host/MediaTypes/DataFF.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace {

TEST(DataPacket, TakesThePacketsReferences) {
    Proc::SafeAVPacket packet(av_packet_alloc());
    ASSERT_EQ(0, av_new_packet(packet.get(), 100));
    std::memset(packet->data, 0x42, 100);
    packet->pts = 900;
    packet->dts = 450;
    packet->stream_index = 2;
    const uint8_t* data = packet->data;

    // The packet's own pts of 900 and dts of 450 differ from the times passed here, so the checks
    // below can tell that the item reports the arguments and leaves the AVPacket fields as they
    // were.
    intrusive_ptr<IDataPacket> item = DataPacketFF::Create(packet.get(), 10000, 5000, 40000, true);
    EXPECT_EQ(nullptr, packet->data);
    EXPECT_EQ(0, packet->size);
    EXPECT_EQ(nullptr, packet->buf);

    const AVPacket* owned = item->GetAVPacket();
    ASSERT_NE(nullptr, owned);
    EXPECT_EQ(data, owned->data);
    EXPECT_EQ(100, owned->size);
    EXPECT_EQ(900, owned->pts);
    EXPECT_EQ(450, owned->dts);
    EXPECT_EQ(2, owned->stream_index);
    EXPECT_EQ(10000, item->GetTime());
    EXPECT_EQ(5000, item->GetDecodeTime());
    EXPECT_EQ(40000, item->GetDuration());
    EXPECT_TRUE(item->IsKeyFrame());
    // A null packet is accepted. The key flag comes from the last argument.
    EXPECT_FALSE(DataPacketFF::Create(nullptr, 0, 0, 0, false)->IsKeyFrame());
}

// Packets reuse the AVPackets of dropped packets: a new one shows nothing of the one before it.
TEST(DataPacket, ANewPacketKeepsNothingOfADroppedOne) {
    Proc::SafeAVPacket packet(av_packet_alloc());
    ASSERT_EQ(0, av_new_packet(packet.get(), 100));
    packet->pts = 900;
    packet->flags = AV_PKT_FLAG_KEY;
    // Side data is a separate allocation beside the payload, so clearing only data and size would
    // leave it behind.
    ASSERT_NE(nullptr, av_packet_new_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, 10));
    // The temporary is the only reference, so reset drops the item before the next Create, which
    // can then get the same AVPacket.
    DataPacketFF::Create(packet.get(), 10000, 5000, 40000, true).reset();

    intrusive_ptr<IDataPacket> empty = DataPacketFF::Create(nullptr, 1, 2, 3, false);
    const AVPacket* owned = empty->GetAVPacket();
    EXPECT_EQ(nullptr, owned->data);
    EXPECT_EQ(0, owned->size);
    EXPECT_EQ(AV_NOPTS_VALUE, owned->pts);
    EXPECT_EQ(0, owned->flags);
    EXPECT_EQ(0, owned->side_data_elems);
    EXPECT_EQ(1, empty->GetTime());
    EXPECT_FALSE(empty->IsKeyFrame());
}

// A subtitle with one bitmap rectangle (with palette) and one text rectangle, allocated the way
// libavcodec allocates them, so that avsubtitle_free releases all of it.
AVSubtitle MakeSubtitle(int64_t pts, uint32_t start, uint32_t end) {
    AVSubtitle subtitle;
    std::memset(&subtitle, 0, sizeof(subtitle));
    subtitle.pts = pts;
    subtitle.start_display_time = start;
    subtitle.end_display_time = end;
    subtitle.num_rects = 2;
    subtitle.rects = static_cast<AVSubtitleRect**>(av_calloc(2, sizeof(AVSubtitleRect*)));
    for (unsigned i = 0; i < 2; ++i) {
        subtitle.rects[i] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    }
    AVSubtitleRect* bitmap = subtitle.rects[0];
    bitmap->type = SUBTITLE_BITMAP;
    bitmap->w = 8;
    bitmap->h = 4;
    bitmap->linesize[0] = 8;
    // Line size 8 times height 4 gives 32 bytes of colour indexes.
    bitmap->data[0] = static_cast<uint8_t*>(av_mallocz(32));
    // The palette has 256 entries of 4 bytes, matching nb_colors below.
    bitmap->data[1] = static_cast<uint8_t*>(av_mallocz(4 * 256));
    bitmap->nb_colors = 256;
    AVSubtitleRect* text = subtitle.rects[1];
    text->type = SUBTITLE_ASS;
    text->ass = av_strdup("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello");
    text->text = av_strdup("Hello");
    return subtitle;
}

TEST(DataSubtitle, TakesOverBuffersAndFreesThemOnce) {
    // Leaks or a second free of any buffer are reported by the sanitizer build.
    AVSubtitle subtitle = MakeSubtitle(1000000, 500, 2500);
    // Kept from before the call, so the comparison doesn't depend on what Create leaves in the
    // local struct.
    const AVSubtitleRect* const* rects = subtitle.rects;
    intrusive_ptr<IDataSubtitle> item = DataSubtitleFF::Create(subtitle);
    const AVSubtitle& owned = item->GetAVSubtitle();
    EXPECT_EQ(rects, owned.rects);
    EXPECT_EQ(2u, owned.num_rects);
    EXPECT_STREQ("Hello", owned.rects[1]->text);
    // With a second reference held, dropping the first must leave the rectangles readable.
    intrusive_ptr<IDataSubtitle> second = item;
    item.reset();
    EXPECT_STREQ("Hello", second->GetAVSubtitle().rects[1]->text);
}

struct SubtitleTimeCase {
    const char* label;
    int64_t pts;
    uint32_t start;
    uint32_t end;
    // Expected pts + start * 1000, as display times are milliseconds and pts is microseconds:
    // 1000000 + 500 * 1000 = 1500000.
    avTime time;
    // Expected (end - start) * 1000, independent of pts: (2500 - 500) * 1000 = 2000000.
    avTime duration;
};

class SubtitleTimes : public ::testing::TestWithParam<SubtitleTimeCase> {};

TEST_P(SubtitleTimes, FromPtsAndDisplayTimes) {
    const SubtitleTimeCase& c = GetParam();
    intrusive_ptr<IDataSubtitle> item = DataSubtitleFF::Create(MakeSubtitle(c.pts, c.start, c.end));
    EXPECT_EQ(c.time, item->GetTime());
    EXPECT_EQ(c.duration, item->GetDuration());
}

// A missing pts stays missing instead of having the start added. An end before the start gives a
// negative duration, so the unsigned values must be widened before subtracting. The largest end
// needs a 64-bit product. In the last case adding 1000 to the maximum minus 10 would overflow, so
// the time is clamped to the maximum while the duration stays 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubtitleTimes,
    ::testing::Values(SubtitleTimeCase{"Plain", 1000000, 500, 2500, 1500000, 2000000},
                      SubtitleTimeCase{"ZeroStart", 0, 0, 40, 0, 40000},
                      SubtitleTimeCase{"NoPts", AV_NOPTS_VALUE, 500, 2500, AV_NOPTS_VALUE, 2000000},
                      SubtitleTimeCase{"EndBeforeStart", 0, 3000, 1000, 3000000, -2000000},
                      SubtitleTimeCase{"UnboundedEnd", 0, 0, std::numeric_limits<uint32_t>::max(),
                                       0, 4294967295000LL},
                      SubtitleTimeCase{"SaturatesAtTop", std::numeric_limits<int64_t>::max() - 10,
                                       1, 2, std::numeric_limits<int64_t>::max(), 1000}),
    [](const ::testing::TestParamInfo<SubtitleTimeCase>& info) {
        return std::string(info.param.label);
    });

}  // namespace
}  // namespace Yoruna
