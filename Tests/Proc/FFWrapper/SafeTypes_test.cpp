// The owner of a libswscale context.
#include <cstring>
#include <string>
#include <utility>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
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
