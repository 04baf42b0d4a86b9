// The tool's writers on their own: picture checksums against libavutil's own packing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include "Host/ConfInt/PixelFormats.h"
#include "Host/MediaTypes/DataFF.h"
#include "Tools/yoruna-decode/Output.h"

namespace Yoruna {
namespace Tools {
namespace {

class PictureChecksum : public ::testing::TestWithParam<Conf::PixFmt> {};

// The checksum is the MD5 of av_image_copy_to_buffer's tight packing (align 1), as the ffmpeg
// command's framemd5 hashes a rawvideo picture; odd sizes make chroma rounding and the pictures'
// row padding matter.
TEST_P(PictureChecksum, HashesThePlanesPackedAsLibavutilPacksThem) {
    const int width = 37;
    const int height = 23;
    intrusive_ptr<IDataVideo> picture = DataVideoFF::Create(GetParam(), width, height, 1, 1);
    AVFrame* frame = picture->GetAVFrame();
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    // Every byte of every row, padding included, so that hashing padding would show.
    for (int p = 0; p < 4 && frame->data[p] != nullptr; ++p) {
        const int rows = (p == 1 || p == 2)
                             ? AV_CEIL_RSHIFT(height, av_pix_fmt_desc_get(format)->log2_chroma_h)
                             : height;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < frame->linesize[p]; ++x) {
                frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(x * 5 + y + p);
            }
        }
    }

    const int packedSize = av_image_get_buffer_size(format, width, height, 1);
    ASSERT_GT(packedSize, 0);
    std::vector<uint8_t> packed(packedSize);
    ASSERT_EQ(packedSize, av_image_copy_to_buffer(packed.data(), packedSize, frame->data,
                                                  frame->linesize, format, width, height, 1));
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), packedSize);
    std::string expected;
    for (uint8_t byte : digest) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", byte);
        expected += hex;
    }

    int size = -1;
    EXPECT_EQ(expected, PictureMD5(*frame, &size));
    EXPECT_EQ(packedSize, size);
}

INSTANTIATE_TEST_SUITE_P(
    HostFormats, PictureChecksum,
    ::testing::Values(Conf::PIX_FMT_YUV420P, Conf::PIX_FMT_RGB24, Conf::PIX_FMT_BGR24,
                      Conf::PIX_FMT_YUV422P, Conf::PIX_FMT_YUV444P, Conf::PIX_FMT_NV12,
                      Conf::PIX_FMT_NV21, Conf::PIX_FMT_ARGB, Conf::PIX_FMT_RGBA,
                      Conf::PIX_FMT_ABGR, Conf::PIX_FMT_BGRA, Conf::PIX_FMT_YUV440P,
                      Conf::PIX_FMT_YUVA420P, Conf::PIX_FMT_YUVA444P, Conf::PIX_FMT_YUVA422P),
    [](const ::testing::TestParamInfo<Conf::PixFmt>& info) {
        return std::string(av_get_pix_fmt_name(Conf::FFmpegPixelFormat(info.param)));
    });

}  // namespace
}  // namespace Tools
}  // namespace Yoruna
