/*
 * Checks the video picture class: buffer layout, copying from caller planes, cloning, and the
 * reuse of buffers through pools. Expected plane sizes come from libavutil by way of Extents, so
 * the tests compare the class with FFmpeg's own rules. The copy and clone tests fill a source with
 * a position-dependent pattern, pass it to Create and compare the used bytes of each row, since
 * strides may differ. The pool tests instead follow buffer addresses and marks written into live
 * pictures. Several tests rely on the sanitizer build to report reads or writes outside a buffer.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Host/ConfInt/PixelFormats.h"
#include "Host/MediaTypes/DataFF.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace {

// Bytes per row and rows of each plane that a picture of that format and size uses.
struct PlaneExtent {
    int rowBytes;
    int rows;
};

// Row bytes exclude padding, so they are a lower bound for a line size and the exact length to
// compare.
std::vector<PlaneExtent> Extents(AVPixelFormat format, int width, int height) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    std::vector<PlaneExtent> extents;
    for (int p = 0; p < av_pix_fmt_count_planes(format); ++p) {
        // Only planes 1 and 2 are subsampled vertically. Plane 3 is alpha and keeps the full
        // height, and NV12 has its interleaved chroma in plane 1.
        const bool chroma = p == 1 || p == 2;
        // Rounds up, so the last odd luma row still has chroma: height 17 with a shift of 1 gives
        // 9 rows, not 8.
        const int rows = chroma ? AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h) : height;
        extents.push_back(PlaneExtent{av_image_get_linesize(format, width, p), rows});
    }
    return extents;
}

class PictureFormats : public ::testing::TestWithParam<Conf::PixFmt> {};

TEST_P(PictureFormats, PlanesAreAlignedAndWritableToTheirFullExtent) {
    const AVPixelFormat format = Conf::FFmpegPixelFormat(GetParam());
    // Odd sizes exercise the rounding of chroma planes.
    const int width = 33;
    const int height = 17;
    intrusive_ptr<IDataVideo> picture = DataVideoFF::Create(GetParam(), width, height, 16, 11);
    const AVFrame* frame = picture->GetAVFrame();
    EXPECT_EQ(GetParam(), picture->GetPixelFormat());
    EXPECT_EQ(format, frame->format);
    EXPECT_EQ(width, frame->width);
    EXPECT_EQ(height, frame->height);
    EXPECT_EQ(16, frame->sample_aspect_ratio.num);
    EXPECT_EQ(11, frame->sample_aspect_ratio.den);
    ASSERT_NE(nullptr, frame->buf[0]);
    const std::vector<PlaneExtent> extents = Extents(format, width, height);
    for (size_t p = 0; p < extents.size(); ++p) {
        ASSERT_NE(nullptr, frame->data[p]);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(frame->data[p]) % 64) << "plane " << p;
        EXPECT_EQ(0, frame->linesize[p] % 64) << "plane " << p;
        // A 33-pixel luma row uses 33 bytes, so with the alignment above its stride is at least
        // 64.
        EXPECT_GE(frame->linesize[p], extents[p].rowBytes);
        // The whole stride of every row lies in the picture's buffer (ASan would catch more).
        const uint8_t* end =
            frame->data[p] + static_cast<size_t>(frame->linesize[p]) * extents[p].rows;
        // Every plane is checked against buf[0], so the picture must keep all its planes in one
        // buffer.
        EXPECT_GE(frame->data[p], frame->buf[0]->data);
        EXPECT_LE(end, frame->buf[0]->data + frame->buf[0]->size);
        // Writes the padding too, not just the visible bytes.
        std::memset(frame->data[p], 0xff, end - frame->data[p]);
    }
    // Pointers past the last plane must be null, since code may use them to tell how many planes
    // there are. For a one-plane format this looks at data[1].
    EXPECT_EQ(nullptr, frame->data[extents.size()]);
}

// Range leaves out its end value, so PIX_FMT_COUNT itself isn't run, and a format added before it
// is covered without a change here.
INSTANTIATE_TEST_SUITE_P(HostFormats, PictureFormats,
                         ::testing::Range(Conf::PIX_FMT_YUV420P, Conf::PIX_FMT_COUNT),
                         [](const ::testing::TestParamInfo<Conf::PixFmt>& info) {
                             return std::string(
                                 av_get_pix_fmt_name(Conf::FFmpegPixelFormat(info.param)));
                         });

TEST(DataVideo, RejectsUnknownFormatAndBadSizes) {
    EXPECT_THROW(DataVideoFF::Create(Conf::PIX_FMT_NONE, 16, 16, 1, 1), std::invalid_argument);
    EXPECT_THROW(DataVideoFF::Create(Conf::PIX_FMT_COUNT, 16, 16, 1, 1), std::invalid_argument);
    EXPECT_THROW(DataVideoFF::Create(Conf::PIX_FMT_RGB24, 0, 16, 1, 1), std::invalid_argument);
    EXPECT_THROW(DataVideoFF::Create(Conf::PIX_FMT_RGB24, 16, -2, 1, 1), std::invalid_argument);
    // Both sizes are positive and fit an int, so a sign check alone would let them through. A row
    // of 3 * 2^30 = 3221225472 bytes is already beyond the int range of a line size.
    EXPECT_THROW(DataVideoFF::Create(Conf::PIX_FMT_RGB24, 1 << 30, 1 << 30, 1, 1),
                 std::invalid_argument);
}

// A source picture with every byte set from its position, in FFmpeg's own buffers.
class SourcePicture : public ::testing::Test {
  protected:
    // May be called repeatedly in one test: each call replaces the source frame and the extents. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void Fill(AVPixelFormat format, int width, int height) {
        m_source.reset(av_frame_alloc());
        // av_frame_get_buffer sizes its allocation from format, width and height, so these must be
        // set first.
        m_source->format = format;
        m_source->width = width;
        m_source->height = height;
        ASSERT_EQ(0, av_frame_get_buffer(m_source.get(), 0));
        m_extents = Extents(format, width, height);
        for (size_t p = 0; p < m_extents.size(); ++p) {
            for (int y = 0; y < m_extents[p].rows; ++y) {
                for (int x = 0; x < m_extents[p].rowBytes; ++x) {
                    // The factors make neighbouring bytes, rows and planes differ, so a shifted
                    // row or swapped plane shows up. Byte 2 of row 1 in plane 1 is 14 + 13 + 29 =
                    // 56; larger sums wrap at 256.
                    m_source->data[p][y * m_source->linesize[p] + x] =
                        static_cast<uint8_t>(x * 7 + y * 13 + p * 29);
                }
            }
        }
    }

    // Needs an earlier Fill. Each side steps by its own line size, and padding is left out of the
    // comparison.
    void ExpectSamePixels(const AVFrame* frame) {
        for (size_t p = 0; p < m_extents.size(); ++p) {
            for (int y = 0; y < m_extents[p].rows; ++y) {
                ASSERT_EQ(
                    0, std::memcmp(m_source->data[p] + y * m_source->linesize[p],
                                   frame->data[p] + y * frame->linesize[p], m_extents[p].rowBytes))
                    << "plane " << p << " row " << y;
            }
        }
    }

    Proc::SafeAVFrame m_source;
    std::vector<PlaneExtent> m_extents;
};

// Small pictures and pictures beyond the caches (copied with streaming stores), with rows that
// are no multiple of the copy's 64-byte steps.
TEST_F(SourcePicture, SevenArgumentCreateCopiesPlanesExactly) {
    // A BGRA row of 71 pixels has 284 bytes, four 64-byte steps and 28 left over; one of 1001
    // pixels has 4004 bytes, 62 steps and 36 left over.
    const struct { int width, height; } sizes[] = {{71, 39}, {1001, 721}};
    for (const auto& size : sizes) {
        for (Conf::PixFmt format : {Conf::PIX_FMT_YUV420P, Conf::PIX_FMT_NV21, Conf::PIX_FMT_BGRA,
                                    Conf::PIX_FMT_YUVA422P}) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(Conf::FFmpegPixelFormat(format))) + " " +
                         std::to_string(size.width) + "x" + std::to_string(size.height));
            Fill(Conf::FFmpegPixelFormat(format), size.width, size.height);
            intrusive_ptr<IDataVideo> picture = DataVideoFF::Create(
                format, size.width, size.height, 1, 1, m_source->data, m_source->linesize);
            ASSERT_NE(m_source->data[0], picture->GetAVFrame()->data[0]);
            ExpectSamePixels(picture->GetAVFrame());
            // A copy, not a view: changing the source leaves the picture as it was.
            const uint8_t before = picture->GetAVFrame()->data[0][0];
            // Adding 1 changes the byte even at 255, where it wraps to 0.
            m_source->data[0][0] = static_cast<uint8_t>(before + 1);
            EXPECT_EQ(before, picture->GetAVFrame()->data[0][0]);
        }
    }
}

TEST_F(SourcePicture, SevenArgumentCreateRejectsMissingPlane) {
    Fill(AV_PIX_FMT_YUV420P, 16, 16);
    // YUV420P needs three planes, so the null third one is the error. The null fourth is normal
    // for this format.
    const uint8_t* planes[4] = {m_source->data[0], m_source->data[1], nullptr, nullptr};
    EXPECT_THROW(
        DataVideoFF::Create(Conf::PIX_FMT_YUV420P, 16, 16, 1, 1, planes, m_source->linesize),
        std::invalid_argument);
}

// Source planes in buffers of exactly their rows (no padding), stored top-down or bottom-up, so
// that the sanitizer build catches any read beyond a plane's last row.
struct TightSourceCase {
    Conf::PixFmt format;
    bool bottomUp;
    bool large = false;  // beyond the caches: copied with streaming stores
};

class TightSource : public ::testing::TestWithParam<TightSourceCase> {};

TEST_P(TightSource, SevenArgumentCreateReadsOnlyTheSourceRows) {
    const AVPixelFormat format = Conf::FFmpegPixelFormat(GetParam().format);
    // Odd sizes: chroma planes have rounded-up rows.
    const int width = GetParam().large ? 1001 : 35;
    const int height = GetParam().large ? 721 : 21;
    const std::vector<PlaneExtent> extents = Extents(format, width, height);
    std::vector<std::vector<uint8_t>> planes(extents.size());
    const uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    int linesize[4] = {0, 0, 0, 0};
    for (size_t p = 0; p < extents.size(); ++p) {
        const PlaneExtent& e = extents[p];
        // Sized before its address is taken below, as a later resize could move the bytes.
        planes[p].resize(static_cast<size_t>(e.rowBytes) * e.rows);
        for (int y = 0; y < e.rows; ++y) {
            // Picture row y lies at memory row y (top-down) or rows - 1 - y (bottom-up).
            const int memoryRow = GetParam().bottomUp ? e.rows - 1 - y : y;
            for (int x = 0; x < e.rowBytes; ++x) {
                planes[p][static_cast<size_t>(memoryRow) * e.rowBytes + x] =
                    static_cast<uint8_t>(x * 3 + y * 11 + p * 37);
            }
        }
        // A bottom-up source points at the last row in memory and steps backwards. For RGB24 at
        // 35x21 a row has 105 bytes, so picture row 0 is at offset 2100 and row 20 at offset 0.
        data[p] =
            GetParam().bottomUp ? planes[p].data() + (e.rows - 1) * e.rowBytes : planes[p].data();
        linesize[p] = GetParam().bottomUp ? -e.rowBytes : e.rowBytes;
    }

    intrusive_ptr<IDataVideo> picture =
        DataVideoFF::Create(GetParam().format, width, height, 1, 1, data, linesize);
    const AVFrame* frame = picture->GetAVFrame();
    for (size_t p = 0; p < extents.size(); ++p) {
        // The created picture is top-down even when the source has negative line sizes.
        ASSERT_GT(frame->linesize[p], 0);
        for (int y = 0; y < extents[p].rows; ++y) {
            for (int x = 0; x < extents[p].rowBytes; ++x) {
                // Uses picture row y and not the memory row, so a copy that kept the bottom-up
                // order would fail.
                ASSERT_EQ(static_cast<uint8_t>(x * 3 + y * 11 + p * 37),
                          frame->data[p][y * frame->linesize[p] + x])
                    << "plane " << p << " row " << y << " byte " << x;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TightSource,
                         ::testing::Values(TightSourceCase{Conf::PIX_FMT_YUV420P, false},
                                           TightSourceCase{Conf::PIX_FMT_YUV420P, true},
                                           TightSourceCase{Conf::PIX_FMT_NV12, true},
                                           TightSourceCase{Conf::PIX_FMT_YUVA420P, false},
                                           TightSourceCase{Conf::PIX_FMT_YUV440P, true},
                                           TightSourceCase{Conf::PIX_FMT_RGB24, true},
                                           TightSourceCase{Conf::PIX_FMT_YUV420P, false, true},
                                           TightSourceCase{Conf::PIX_FMT_NV12, true, true},
                                           TightSourceCase{Conf::PIX_FMT_RGB24, true, true}),
                         [](const ::testing::TestParamInfo<TightSourceCase>& info) {
                             // Test names must be unique, and one format occurs several times,
                             // hence the suffixes: yuv420p_top_down, yuv420p_bottom_up and
                             // yuv420p_top_down_large.
                             return std::string(av_get_pix_fmt_name(
                                        Conf::FFmpegPixelFormat(info.param.format))) +
                                    (info.param.bottomUp ? "_bottom_up" : "_top_down") +
                                    (info.param.large ? "_large" : "");
                         });

// A line size shorter than a row of the picture is refused instead of read past (libavutil's
// copy would abort the process).
TEST_F(SourcePicture, SevenArgumentCreateRejectsShortSourceLines) {
    Fill(AV_PIX_FMT_YUV420P, 64, 16);
    for (int plane = 0; plane < 3; ++plane) {
        for (int sign : {1, -1}) {
            // Starts from the good line sizes on each pass, so exactly one plane is short.
            int linesize[4] = {m_source->linesize[0], m_source->linesize[1], m_source->linesize[2],
                               0};
            // A luma row needs 64 bytes and a chroma row 32, so each value is one byte short. The
            // negative sign checks that the length is judged by magnitude, as bottom-up sources
            // are allowed.
            linesize[plane] = sign * (plane == 0 ? 63 : 31);
            EXPECT_THROW(
                DataVideoFF::Create(Conf::PIX_FMT_YUV420P, 64, 16, 1, 1, m_source->data, linesize),
                std::invalid_argument)
                << "plane " << plane << " sign " << sign;
        }
    }
}

TEST_F(SourcePicture, ShallowCloneSharesPixelsButNotTimes) {
    Fill(AV_PIX_FMT_YUV420P, 64, 48);
    intrusive_ptr<IDataVideo> picture = DataVideoFF::Create(Conf::PIX_FMT_YUV420P, 64, 48, 4, 3,
                                                            m_source->data, m_source->linesize);
    picture->SetTime(40000);
    picture->SetDuration(40000);
    picture->SetStartOffset(1000);

    intrusive_ptr<IDataVideo> clone = picture->Clone(false);
    ASSERT_NE(picture.get(), clone.get());
    EXPECT_EQ(picture->GetAVFrame()->data[0], clone->GetAVFrame()->data[0]);
    EXPECT_EQ(picture->GetAVFrame()->data[2], clone->GetAVFrame()->data[2]);
    EXPECT_EQ(40000, clone->GetTime());
    EXPECT_EQ(40000, clone->GetDuration());
    EXPECT_EQ(1000, clone->GetStartOffset());
    EXPECT_EQ(Conf::PIX_FMT_YUV420P, clone->GetPixelFormat());
    EXPECT_EQ(4, clone->GetAVFrame()->sample_aspect_ratio.num);

    // Different values on the clone would show through in the original if the two shared their
    // times.
    clone->SetTime(80000);
    clone->SetDuration(20000);
    clone->SetStartOffset(0);
    EXPECT_EQ(40000, picture->GetTime());
    EXPECT_EQ(40000, picture->GetDuration());
    EXPECT_EQ(1000, picture->GetStartOffset());

    // The clone keeps the pixels alive on its own.
    picture.reset();
    // The source still holds the pattern the picture was copied from, so it serves as the
    // reference after the original is gone.
    ExpectSamePixels(clone->GetAVFrame());
}

TEST_F(SourcePicture, DeepCloneCopiesPixels) {
    Fill(AV_PIX_FMT_NV12, 50, 30);
    intrusive_ptr<IDataVideo> picture =
        DataVideoFF::Create(Conf::PIX_FMT_NV12, 50, 30, 1, 1, m_source->data, m_source->linesize);
    picture->SetTime(5);
    intrusive_ptr<IDataVideo> clone = picture->Clone(true);
    EXPECT_NE(picture->GetAVFrame()->data[0], clone->GetAVFrame()->data[0]);
    EXPECT_NE(picture->GetAVFrame()->buf[0]->data, clone->GetAVFrame()->buf[0]->data);
    ExpectSamePixels(clone->GetAVFrame());
    EXPECT_EQ(5, clone->GetTime());
    // Flipping all bits is sure to change the byte. The clone must still hold the source's value.
    picture->GetAVFrame()->data[0][0] ^= 0xff;
    EXPECT_EQ(m_source->data[0][0], clone->GetAVFrame()->data[0][0]);
}

TEST(DataVideoPool, ReleasedPictureBufferIsReused) {
    // A size no other test uses, so this pool holds only this test's buffers.
    const int width = 123;
    const int height = 45;
    intrusive_ptr<IDataVideo> first =
        DataVideoFF::Create(Conf::PIX_FMT_YUV422P, width, height, 1, 1);
    const uint8_t* const firstBuffer = first->GetAVFrame()->buf[0]->data;
    intrusive_ptr<IDataVideo> second =
        DataVideoFF::Create(Conf::PIX_FMT_YUV422P, width, height, 1, 1);
    // The first picture is still alive, so its buffer must not be handed out again.
    EXPECT_NE(firstBuffer, second->GetAVFrame()->buf[0]->data);
    // Dropping the last reference gives the buffer back. It is then the only free one in this
    // pool, so the next picture must get it.
    first.reset();
    intrusive_ptr<IDataVideo> third =
        DataVideoFF::Create(Conf::PIX_FMT_YUV422P, width, height, 1, 1);
    EXPECT_EQ(firstBuffer, third->GetAVFrame()->buf[0]->data);
    // Another format of the same size has a pool of its own.
    intrusive_ptr<IDataVideo> other =
        DataVideoFF::Create(Conf::PIX_FMT_YUV444P, width, height, 1, 1);
    EXPECT_NE(firstBuffer, other->GetAVFrame()->buf[0]->data);
    EXPECT_NE(second->GetAVFrame()->buf[0]->data, other->GetAVFrame()->buf[0]->data);
}

TEST(DataVideoPool, PicturesOutliveEvictedPools) {
    intrusive_ptr<IDataVideo> kept = DataVideoFF::Create(Conf::PIX_FMT_RGB24, 17, 9, 1, 1);
    // Many other sizes push the kept picture's pool out of the cache.
    for (int i = 0; i < 40; ++i) {
        // Each temporary is dropped at once. The 40 widths run from 18 to 57, so none matches the
        // kept picture's 17.
        DataVideoFF::Create(Conf::PIX_FMT_RGB24, 18 + i, 9, 1, 1);
    }
    // Writes all nine strides after the eviction, which needs the buffer to outlive the cache's
    // hold on its pool.
    std::memset(kept->GetAVFrame()->data[0], 1, kept->GetAVFrame()->linesize[0] * 9);
    kept.reset();
    // The size must work again after its old pool was evicted and its last picture released.
    intrusive_ptr<IDataVideo> again = DataVideoFF::Create(Conf::PIX_FMT_RGB24, 17, 9, 1, 1);
    EXPECT_NE(nullptr, again->GetAVFrame()->data[0]);
}

// Threads take and return pictures of a few sizes at once, while other sizes keep pushing pools
// out of the cache. Each thread fills every picture it holds with its own mark and checks it
// later: two live pictures sharing a buffer, or a buffer freed under a picture (sanitizer
// build), fail the test.
TEST(DataVideoPool, ConcurrentUseKeepsPicturesApart) {
    const int threads = 4;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it. failures is shared by reference,
        // which holds because the workers are joined before it goes out of scope.
        workers.emplace_back([t, &failures]() {
            std::vector<std::pair<intrusive_ptr<IDataVideo>, uint8_t>> held;
            for (int i = 0; i < 300; ++i) {
                // Sizes shared by all threads, and more of them than the cache keeps.
                const int width = 16 + (i * 7 + t) % 24;
                intrusive_ptr<IDataVideo> picture =
                    DataVideoFF::Create(Conf::PIX_FMT_RGB24, width, 8, 1, 1);
                AVFrame* frame = picture->GetAVFrame();
                // Each thread has its own range of 64 marks, from 0 to 63 for thread 0 up to 192
                // to 255 for thread 3. A mark recurs only after 64 steps, long after its picture
                // left the held list.
                const uint8_t mark = static_cast<uint8_t>(t * 64 + i % 64);
                for (int y = 0; y < 8; ++y) {
                    std::memset(frame->data[0] + y * frame->linesize[0], mark, width * 3);
                }
                held.emplace_back(picture, mark);
                if (held.size() > 6) {
                    // Dropping the oldest returns its buffer while the other threads are creating
                    // pictures. Six stay held, so each is checked again over several rounds.
                    held.erase(held.begin());
                }
                for (const auto& entry : held) {
                    const AVFrame* f = entry.first->GetAVFrame();
                    for (int y = 0; y < 8; ++y) {
                        for (int x = 0; x < f->width * 3; ++x) {
                            if (f->data[0][y * f->linesize[0] + x] != entry.second) {
                                ++failures;
                            }
                        }
                    }
                }
            }
        });
    }
    // Joining comes before the count is read, and a std::thread destroyed while still joinable
    // would end the process.
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace Yoruna
