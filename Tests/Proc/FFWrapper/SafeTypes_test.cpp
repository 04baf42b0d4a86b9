// The owner of a libswscale context.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Proc {
namespace {

int64_t FlagsOf(const SafeSwsContext& scaler) {
    int64_t flags = -1;
    EXPECT_GE(av_opt_get_int(scaler.Get(), "sws_flags", 0, &flags), 0);
    return flags;
}

int64_t ThreadsOf(const SafeSwsContext& scaler) {
    int64_t threads = -1;
    EXPECT_GE(av_opt_get_int(scaler.Get(), "threads", 0, &threads), 0);
    return threads;
}

// A picture of noise: every sample a valid value of its component's depth, so that any code
// path that treats a sample differently shows.
SafeAVFrame NoisePicture(AVPixelFormat format, int width, int height, uint32_t seed) {
    SafeAVFrame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    std::vector<uint32_t> row(width);
    for (int c = 0; c < descriptor->nb_components; ++c) {
        const bool chroma = c == 1 || c == 2;
        const int w = chroma ? AV_CEIL_RSHIFT(width, descriptor->log2_chroma_w) : width;
        const int h = chroma ? AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h) : height;
        const uint32_t mask = (1u << descriptor->comp[c].depth) - 1;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                seed ^= seed << 13;  // xorshift32
                seed ^= seed >> 17;
                seed ^= seed << 5;
                row[x] = seed & mask;
            }
            av_write_image_line2(row.data(), frame->data, frame->linesize, descriptor, 0, y, c, w,
                                 4);
        }
    }
    return frame;
}

SafeAVFrame Picture(AVPixelFormat format, int width, int height) {
    SafeAVFrame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    return frame;
}

// `scaler`'s picture of `source`, converted by sws_scale_frame (on the scaler's threads).
SafeAVFrame Convert(const SafeSwsContext& scaler, const AVFrame& source, AVPixelFormat format,
                    int width, int height) {
    SafeAVFrame frame = Picture(format, width, height);
    EXPECT_GE(sws_scale_frame(scaler.Get(), frame.get(), &source), 0);
    return frame;
}

// The visible bytes of two pictures of one format and size are the same; the first row that
// differs otherwise.
::testing::AssertionResult SamePicture(const AVFrame& a, const AVFrame& b) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(a.format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    int rowBytes[4] = {0, 0, 0, 0};
    av_image_fill_linesizes(rowBytes, format, a.width);
    for (int plane = 0; plane < av_pix_fmt_count_planes(format); ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(a.height, descriptor->log2_chroma_h) : a.height;
        for (int y = 0; y < rows; ++y) {
            if (memcmp(a.data[plane] + y * a.linesize[plane], b.data[plane] + y * b.linesize[plane],
                       rowBytes[plane]) != 0) {
                return ::testing::AssertionFailure() << "plane " << plane << " row " << y;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The conversions that the video decoder runs on the converter's slice threads give the picture
// that sws_getContext and sws_scale give, whatever the thread count and so wherever the slices
// meet: full-range JPEG pictures, 10- and 12-bit pictures of each subsampling (odd sizes too),
// and changes of size.
TEST(SafeSwsContextTest, SliceThreadsGiveThePictureOfOneThread) {
    struct Case {
        AVPixelFormat source;
        int srcW, srcH;
        AVPixelFormat destination;
        int dstW, dstH;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUVJ420P, 1920, 1080, AV_PIX_FMT_YUV420P, 1920, 1080},
        {AV_PIX_FMT_YUV422P10LE, 1920, 1080, AV_PIX_FMT_YUV422P, 1920, 1080},
        {AV_PIX_FMT_YUV420P10LE, 333, 97, AV_PIX_FMT_YUV420P, 333, 97},
        {AV_PIX_FMT_YUVA444P12LE, 720, 576, AV_PIX_FMT_YUVA444P, 720, 576},
        {AV_PIX_FMT_YUVJ444P, 721, 481, AV_PIX_FMT_YUV444P, 721, 481},
        {AV_PIX_FMT_YUV420P, 640, 360, AV_PIX_FMT_YUV420P, 1920, 1080},
        {AV_PIX_FMT_YUV420P10LE, 1920, 1080, AV_PIX_FMT_YUV420P, 1280, 720},
        {AV_PIX_FMT_NV12, 320, 240, AV_PIX_FMT_NV12, 480, 270},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.source)) + " " + std::to_string(c.srcW) +
                     "x" + std::to_string(c.srcH) + " to " + av_get_pix_fmt_name(c.destination) +
                     " " + std::to_string(c.dstW) + "x" + std::to_string(c.dstH));
        const SafeAVFrame source = NoisePicture(c.source, c.srcW, c.srcH, seed++);
        const int flags = SWS_FAST_BILINEAR;  // point sampling where the size stays
        SwsContext* plain = sws_getContext(c.srcW, c.srcH, c.source, c.dstW, c.dstH, c.destination,
                                           c.srcW == c.dstW && c.srcH == c.dstH ? SWS_POINT : flags,
                                           nullptr, nullptr, nullptr);
        ASSERT_TRUE(plain);
        const SafeAVFrame expected = Picture(c.destination, c.dstW, c.dstH);
        sws_scale(plain, source->data, source->linesize, 0, c.srcH, expected->data,
                  expected->linesize);
        sws_freeContext(plain);
        for (int threads : {1, 2, 5, 16}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const SafeSwsContext threaded(c.srcW, c.srcH, c.source, c.dstW, c.dstH, c.destination,
                                          flags, nullptr, nullptr, nullptr, threads);
            ASSERT_EQ(ThreadsOf(threaded), threads);
            EXPECT_TRUE(
                SamePicture(*Convert(threaded, *source, c.destination, c.dstW, c.dstH), *expected));
        }
    }
}

// By default a converter takes a thread per core, but only for those
// conversions; others stay on one thread, since libswscale's slices change their pictures.
TEST(SafeSwsContextTest, TakesThreadsOnlyWhereSlicesGiveTheSamePicture) {
    const int autoThreads = SafeSwsContext::AutoThreadCount(1080);
    EXPECT_GE(autoThreads, 1);
    EXPECT_LE(autoThreads, 16);
    EXPECT_EQ(SafeSwsContext::AutoThreadCount(16), 1);  // one slice's worth of rows

    const SafeSwsContext jpeg(1920, 1080, AV_PIX_FMT_YUVJ420P, 1920, 1080, AV_PIX_FMT_YUV420P,
                              SWS_POINT, nullptr, nullptr, nullptr);
    EXPECT_EQ(ThreadsOf(jpeg), autoThreads);
    const SafeSwsContext scaled(1280, 720, AV_PIX_FMT_YUV420P, 1920, 1080, AV_PIX_FMT_YUV420P,
                                SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    EXPECT_EQ(ThreadsOf(scaled), autoThreads);
    // Another chroma subsampling, and RGB to YUV.
    const SafeSwsContext subsampling(1920, 1080, AV_PIX_FMT_YUV410P, 1920, 1080, AV_PIX_FMT_YUV420P,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    EXPECT_EQ(ThreadsOf(subsampling), 1);
    const SafeSwsContext rgb(1920, 1080, AV_PIX_FMT_BGR24, 1920, 1080, AV_PIX_FMT_YUV420P,
                             SWS_POINT, nullptr, nullptr, nullptr);
    EXPECT_EQ(ThreadsOf(rgb), 1);
}

TEST(SafeSwsContextTest, UsesPointSamplingWhenTheSizeStays) {
    // A change of format only: whatever the caller asks for, samples are copied, not filtered.
    SafeSwsContext same(64, 48, AV_PIX_FMT_NV12, 64, 48, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                        nullptr, nullptr);
    ASSERT_FALSE(same.IsEmpty());
    EXPECT_EQ(FlagsOf(same), SWS_POINT);

    // A change of size keeps the caller's flags.
    SafeSwsContext scaled(64, 48, AV_PIX_FMT_YUV420P, 32, 48, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                          nullptr, nullptr, nullptr);
    ASSERT_FALSE(scaled.IsEmpty());
    EXPECT_EQ(FlagsOf(scaled), SWS_FAST_BILINEAR);
}

TEST(SafeSwsContextTest, ThrowsWithTheCallersArgumentsWhenLibswscaleRefuses) {
    av_log_set_level(AV_LOG_QUIET);
    const double param[2] = {0.5, 0.5};
    SwsFilter* srcFilter = reinterpret_cast<SwsFilter*>(0x10);
    SwsFilter* dstFilter = reinterpret_cast<SwsFilter*>(0x20);
    // No conversion exists from a hardware surface format.
    try {
        SafeSwsContext impossible(64, 48, AV_PIX_FMT_VAAPI, 64, 48, AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                  srcFilter, dstFilter, param);
        FAIL() << "no exception";
    } catch (const SafeSwsContext::Exception& e) {
        const std::string* description = boost::get_error_info<TagDescription>(e);
        ASSERT_TRUE(description);
        EXPECT_EQ(*description, "Can't create transformation");
        EXPECT_TRUE(boost::get_error_info<TagCallStack>(e));
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagSrcW>(e), 64);
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagSrcH>(e), 48);
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagSrcFormat>(e), AV_PIX_FMT_VAAPI);
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagSrcFilter>(e), srcFilter);
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagDstW>(e), 64);
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagDstH>(e), 48);
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagDstFormat>(e), AV_PIX_FMT_RGB24);
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagDstFilter>(e), dstFilter);
        // The flags as given, not the point sampling that the equal sizes would have chosen.
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagFlags>(e), SWS_BICUBIC);
        EXPECT_EQ(*boost::get_error_info<SafeSwsContext::TagParam>(e),
                  static_cast<const void*>(param));
        // Caught as a framework exception too, with the throw's location.
        const Yoruna::Exception& base = e;
        const char* const* file = boost::get_error_info<boost::throw_file>(base);
        ASSERT_TRUE(file);
        EXPECT_STREQ(*file, "Proc/FFWrapper/SafeTypes.cpp");
    }
    // Sizes libswscale cannot work with.
    EXPECT_THROW(SafeSwsContext(0, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                                nullptr, nullptr, nullptr),
                 SafeSwsContext::Exception);
    av_log_set_level(AV_LOG_INFO);
}

TEST(SafeSwsContextTest, MovesAndResetsItsContext) {
    SafeSwsContext empty;
    EXPECT_TRUE(empty.IsEmpty());
    empty.Reset();

    SafeSwsContext first(32, 32, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                         nullptr, nullptr, nullptr);
    SwsContext* const raw = first.Get();
    ASSERT_TRUE(raw);
    SafeSwsContext moved(std::move(first));
    EXPECT_TRUE(first.IsEmpty());
    EXPECT_EQ(moved.Get(), raw);

    // Taking over another context frees the one held before (the leak checker sees it).
    SafeSwsContext other(32, 32, AV_PIX_FMT_NV12, 32, 32, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
    other = std::move(moved);
    EXPECT_EQ(other.Get(), raw);
    EXPECT_TRUE(moved.IsEmpty());

    // The context works: a grey picture stays grey in RGB.
    uint8_t y[32 * 32];
    uint8_t u[16 * 16];
    uint8_t v[16 * 16];
    memset(y, 128, sizeof(y));
    memset(u, 128, sizeof(u));
    memset(v, 128, sizeof(v));
    const uint8_t* const source[] = {y, u, v};
    const int sourceStrides[] = {32, 16, 16};
    uint8_t rgb[16 * 16 * 3];
    uint8_t* const destination[] = {rgb};
    const int destinationStrides[] = {16 * 3};
    EXPECT_EQ(sws_scale(other.Get(), source, sourceStrides, 0, 32, destination, destinationStrides),
              16);
    for (uint8_t value : rgb) {
        ASSERT_NEAR(value, 130, 4);
    }

    other.Reset();
    EXPECT_TRUE(other.IsEmpty());
    other.Reset();
}

}  // namespace
}  // namespace Proc
}  // namespace Yoruna
