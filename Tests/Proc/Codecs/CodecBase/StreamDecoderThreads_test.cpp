// A decoded video stream over a real frame-threaded h264 decode, released and asked for its seek
// verdict from a second thread while the first one reads: both calls wait for the running Read, so
// the codec is never closed or flushed in mid-decode (run under ThreadSanitizer by
// scripts/test.sh).
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Host/Demuxer/Demuxer.h"
#include "Proc/Codecs/CodecBase/StreamDecoderVideo.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_video.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace Yoruna {
namespace Test {
namespace {

TEST(DecodedStreamThreads, ReleaseAndSeekVerdictFromAnotherThreadWaitForRead) {
    // ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p
    //        -bf 3 -g 25 threads-h264.mkv
    const std::string path = MakeMedia("threads-h264.mkv",
                                       "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                                       "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 25");
    ASSERT_FALSE(path.empty());
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open(path);
    ASSERT_TRUE(demuxer);
    const intrusive_ptr<Proc::IStreamRaw> parent = demuxer->GetStream(0);
    ASSERT_TRUE(parent);
    Proc::Codec::UniquePtr<Proc::Codec::DecoderInternal<Proc::IDecoderVideo>> holder(
        new Proc::Codec::DecoderFFMPEGVideo(nullptr));
    const intrusive_ptr<Proc::IStreamVideo> stream =
        Proc::Codec::StreamDecoderVideo::Create(parent, holder);
    ASSERT_TRUE(stream);
    if (av_cpu_count() > 1) {
        const AVCodecContext* codec = StreamCodecContext(demuxer->GetFormatContext(), 0);
        ASSERT_NE(codec->active_thread_type & FF_THREAD_FRAME, 0);
    }

    std::atomic<bool> done(false);
    std::atomic<int> pictures(0);
    std::atomic<int> releases(0);
    std::thread reader([&] {
        // Every release starts the decode afresh at the parent's position, so the stream ends
        // after at most its 50 pictures plus the fillers of the gaps.
        for (int i = 0; i < 1000 && stream->Read(); ++i) {
            pictures.fetch_add(1);
            // On a loaded machine the whole stream could be read before the other thread runs:
            // the first release comes before the second picture.
            while (i == 0 && releases.load() == 0) {
                std::this_thread::yield();
            }
        }
        done.store(true);
    });
    // Each call comes right after the reader got a picture, while it decodes the next one; the
    // seek verdict decodes packets of its own, so it comes every fourth picture only.
    int rounds = 0;
    int seen = 0;
    while (!done.load()) {
        if (pictures.load() == seen) {
            std::this_thread::yield();
            continue;
        }
        seen = pictures.load();
        stream->ReleaseInternalData();
        releases.fetch_add(1);
        if (++rounds % 4 == 0) {
            stream->GetSeekResult();
        }
    }
    reader.join();
    EXPECT_GT(pictures.load(), 0);
    EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace Test
}  // namespace Yoruna
