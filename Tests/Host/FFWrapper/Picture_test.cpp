// Picture helpers of the FFmpeg support library: best output format, stream aspect, flip.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Host/FFWrapper/FFWrapper.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace {

// The output formats of the video decoder, in their order of preference.
const std::vector<AVPixelFormat> kOutputFormats = {
    AV_PIX_FMT_YUV420P,  AV_PIX_FMT_RGB24,    AV_PIX_FMT_BGR24,    AV_PIX_FMT_YUV422P,
    AV_PIX_FMT_YUV444P,  AV_PIX_FMT_NV12,     AV_PIX_FMT_NV21,     AV_PIX_FMT_ARGB,
    AV_PIX_FMT_RGBA,     AV_PIX_FMT_ABGR,     AV_PIX_FMT_BGRA,     AV_PIX_FMT_YUV440P,
    AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA444P, AV_PIX_FMT_YUVA422P,
};

// These fixed expectations show the choice in readable form: YUV420P10LE loses depth but keeps its
// chroma resolution, and YUVA444P10LE also keeps its alpha plane. The third argument, 1, says that
// the source's alpha is in use.
TEST(FindBestPixelFormatOfListTest, PicksTheLeastLossyOutputFormat) {
    struct Case {
        AVPixelFormat source;
        AVPixelFormat expected;
    };
    const Case cases[] = {
        {AV_PIX_FMT_GRAY8, AV_PIX_FMT_RGB24},  // libavcodec rates grey into RGB as lossless
        {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P},
        {AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV444P},
        {AV_PIX_FMT_YUVA444P10LE, AV_PIX_FMT_YUVA444P},
        {AV_PIX_FMT_RGB48LE, AV_PIX_FMT_RGB24},
        {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
    };
    for (const Case& c : cases) {
        // Passed only because the call takes it; the comparison with libavcodec in the next test
        // checks its value.
        int loss = 0;
        EXPECT_EQ(FindBestPixelFormatOfList(kOutputFormats, c.source, 1, &loss), c.expected)
            << av_get_pix_fmt_name(c.source);
    }
}

// Walks all pixel formats the linked libavutil describes and takes libavcodec's answer as the
// reference, so the chosen format and the reported loss must both match. Formats added by another
// FFmpeg build are covered without changing this test.
TEST(FindBestPixelFormatOfListTest, AgreesWithLibavcodecForEverySource) {
    std::vector<AVPixelFormat> terminated = kOutputFormats;
    // libavcodec reads the list up to AV_PIX_FMT_NONE, while FindBestPixelFormatOfList is given
    // the vector without that terminator.
    terminated.push_back(AV_PIX_FMT_NONE);
    for (const AVPixFmtDescriptor* d = av_pix_fmt_desc_next(nullptr); d;
         d = av_pix_fmt_desc_next(d)) {
        const AVPixelFormat source = av_pix_fmt_desc_get_id(d);
        int loss = 0;
        int expectedLoss = 0;
        const AVPixelFormat expected =
            avcodec_find_best_pix_fmt_of_list(terminated.data(), source, 1, &expectedLoss);
        EXPECT_EQ(FindBestPixelFormatOfList(kOutputFormats, source, 1, &loss), expected) << d->name;
        EXPECT_EQ(loss, expectedLoss) << d->name;
    }
}

TEST(FindBestPixelFormatOfListTest, AnEmptyListGivesNone) {
    int loss = 0;
    EXPECT_EQ(FindBestPixelFormatOfList({}, AV_PIX_FMT_GRAY8, 1, &loss), AV_PIX_FMT_NONE);
    EXPECT_EQ(loss, 0);
    // A list that holds nothing but the terminator counts as empty, and a null loss pointer is
    // accepted.
    EXPECT_EQ(FindBestPixelFormatOfList({AV_PIX_FMT_NONE}, AV_PIX_FMT_GRAY8, 1, nullptr),
              AV_PIX_FMT_NONE);
}

// The first ratio with a positive numerator and denominator is used and reduced: {32, 22} on the
// codec parameters becomes 16/11 once the stream's {0, 1} is passed over. If neither qualifies the
// result is 1/1, so a caller need not handle a zero denominator.
TEST(GetStreamAspectTest, TakesStreamThenCodecParametersThenSquare) {
    struct Case {
        AVRational stream;
        AVRational codec;
        long long num;
        long long den;
    };
    const Case cases[] = {
        {{4, 6}, {16, 11}, 2, 3},    // the stream's own ratio wins, reduced
        {{0, 1}, {32, 22}, 16, 11},  // unset on the stream: the codec's
        {{3, 0}, {10, 10}, 1, 1},    // unusable stream ratio; the codec's reduces to 1/1
        {{0, 1}, {0, 1}, 1, 1},      // none at all: square pixels
        {{-4, 3}, {5, -2}, 1, 1},    // negative ratios are not aspects
    };
    Proc::SafeAVFormatContext context(avformat_alloc_context());
    ASSERT_TRUE(context);
    // The stream belongs to the format context and is freed with it. One stream serves all cases
    // because both ratios are overwritten on each pass.
    AVStream* stream = avformat_new_stream(context.get(), nullptr);
    ASSERT_TRUE(stream);
    for (const Case& c : cases) {
        stream->sample_aspect_ratio = c.stream;
        stream->codecpar->sample_aspect_ratio = c.codec;
        // Zero is not an expected value in any case, so an output that the function leaves
        // unwritten is noticed.
        long long num = 0;
        long long den = 0;
        GetStreamAspect(stream, num, den);
        EXPECT_EQ(num, c.num) << c.stream.num << "/" << c.stream.den;
        EXPECT_EQ(den, c.den) << c.stream.num << "/" << c.stream.den;
    }
}

// The byte of plane p at column x of row y of the picture (row 0 on top).
uint8_t Pattern(int plane, int x, int y) {
    // The sum wraps modulo 256. Neighbouring columns differ by 5, neighbouring rows by 13 and
    // planes by 71, so a shifted row or a mixed-up plane changes the bytes: plane 1, x 2, y 3
    // gives 71 + 39 + 10 = 120.
    return static_cast<uint8_t>(plane * 71 + y * 13 + x * 5);
}

// Planes 1 and 2 hold chroma and round up: 23 rows with log2_chroma_h 1 become 12. Plane 3 is
// alpha and keeps the full height, as does plane 0.
int PlaneRows(const AVPixFmtDescriptor* d, int plane, int height) {
    return (plane == 1 || plane == 2) ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
}

class FlipTest : public ::testing::TestWithParam<AVPixelFormat> {};

// A picture stored bottom-up, as some decoders deliver it: the top row is the last in memory,
// data[] points at it and the line sizes are negative.
TEST_P(FlipTest, CopiesABottomUpPictureTopRowFirst) {
    const AVPixelFormat format = GetParam();
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    // Odd sizes, so that rounded-up chroma planes and row padding matter.
    const int width = 37;
    const int height = 23;
    const int planes = av_pix_fmt_count_planes(format);
    // Bytes per row that carry picture data, without padding. A width of 37 gives 37, 19, 19 for
    // YUV420P, 37, 38 for NV12 and 111 for RGB24.
    int widths[4] = {0};
    ASSERT_GE(av_image_fill_linesizes(widths, format, width), 0);

    Proc::SafeAVFrame storage(av_frame_alloc());
    storage->format = format;
    storage->width = width;
    storage->height = height;
    // With an alignment of 0 FFmpeg picks one itself, so linesize can be larger than the matching
    // entry in widths.
    ASSERT_GE(av_frame_get_buffer(storage.get(), 0), 0);
    Proc::SafeAVFrame source(av_frame_alloc());
    // source becomes a second reference to the same buffers. Its data pointers and line sizes can
    // then be changed while storage keeps the original ones for address calculations.
    ASSERT_GE(av_frame_ref(source.get(), storage.get()), 0);
    for (int p = 0; p < planes; ++p) {
        const int rows = PlaneRows(d, p, height);
        for (int y = 0; y < rows; ++y) {
            // Picture row y goes to memory row rows - 1 - y: with 12 rows, row 0 lands in memory
            // row 11.
            uint8_t* memoryRow = storage->data[p] + (rows - 1 - y) * storage->linesize[p];
            for (int x = 0; x < widths[p]; ++x) {
                memoryRow[x] = Pattern(p, x, y);
            }
        }
        // With the pointer on the last memory row and a negative line size, data + y * linesize
        // still reaches picture row y.
        source->data[p] = storage->data[p] + (rows - 1) * storage->linesize[p];
        source->linesize[p] = -storage->linesize[p];
    }

    Proc::SafeAVFrame destination(av_frame_alloc());
    destination->format = format;
    destination->width = width;
    destination->height = height;
    ASSERT_GE(av_frame_get_buffer(destination.get(), 0), 0);
    AVFrame_Flip(destination.get(), source.get());

    for (int p = 0; p < planes; ++p) {
        // A positive line size shows that the destination kept its own top-down layout and did not
        // take over the source's.
        ASSERT_GT(destination->linesize[p], 0);
        for (int y = 0; y < PlaneRows(d, p, height); ++y) {
            const uint8_t* row = destination->data[p] + y * destination->linesize[p];
            // Only the picture bytes are compared, because the contents of the row padding are not
            // defined.
            for (int x = 0; x < widths[p]; ++x) {
                ASSERT_EQ(row[x], Pattern(p, x, y)) << "plane " << p << " x " << x << " y " << y;
            }
        }
    }
}

// The formats differ in what a flip must handle: halved chroma rows, full-height chroma with an
// alpha plane, interleaved chroma, and packed pixels of 3 and 4 bytes.
INSTANTIATE_TEST_SUITE_P(Formats, FlipTest,
                         ::testing::Values(AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVA422P, AV_PIX_FMT_NV12,
                                           AV_PIX_FMT_RGB24, AV_PIX_FMT_BGRA),
                         [](const ::testing::TestParamInfo<AVPixelFormat>& info) {
                             // FFmpeg's names for these formats contain only letters and digits,
                             // as GoogleTest requires for parameter names.
                             return std::string(av_get_pix_fmt_name(info.param));
                         });

// The sizes match and only the formats differ, so the format alone must be enough for the copy to
// be refused.
TEST(FlipGuardTest, LeavesAMismatchedDestinationAlone) {
    Proc::SafeAVFrame source(av_frame_alloc());
    source->format = AV_PIX_FMT_YUV420P;
    source->width = 16;
    source->height = 16;
    ASSERT_GE(av_frame_get_buffer(source.get(), 0), 0);
    Proc::SafeAVFrame destination(av_frame_alloc());
    destination->format = AV_PIX_FMT_RGB24;
    destination->width = 16;
    destination->height = 16;
    ASSERT_GE(av_frame_get_buffer(destination.get(), 0), 0);
    // The destination is filled with 0xAB and the source with 0, so a copy that went ahead would
    // change the first byte.
    memset(destination->data[0], 0xAB, destination->linesize[0] * 16);
    memset(source->data[0], 0, source->linesize[0] * 16);
    AVFrame_Flip(destination.get(), source.get());
    EXPECT_EQ(destination->data[0][0], 0xAB);
    // Null frames on either side must simply be ignored; these two calls pass by returning.
    AVFrame_Flip(nullptr, source.get());
    AVFrame_Flip(destination.get(), nullptr);
}

}  // namespace
}  // namespace Yoruna
