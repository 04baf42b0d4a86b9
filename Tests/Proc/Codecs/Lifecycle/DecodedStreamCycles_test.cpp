// Many lifecycles of decoded streams over real codecs: create, read, seek, release, read again,
// destroy, 10,000 times per medium on one demuxer (and a fresh demuxer every 1,000 cycles). In the
// sanitizer build LeakSanitizer checks at exit that nothing of them is left; in the normal build
// the resident memory after the cycles must stay within a bound of what it was after the first
// ones, so that what a cycle leaves behind (a leak the sanitizer cannot see: a growing cache,
// a held frame pool) fails the test.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Host/Demuxer/Demuxer.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/Codecs/CodecBase/StreamDecoderAudio.h"
#include "Proc/Codecs/CodecBase/StreamDecoderSubtitle.h"
#include "Proc/Codecs/CodecBase/StreamDecoderVideo.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_audio.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_video.h"
#include "Tests/Support/SubtitleMedia.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace Yoruna {
namespace Test {
namespace {

const int kCycles = 10000;
const int kWarmUp = 1000;
const int kCyclesPerDemuxer = 1000;
// Growth of the resident memory from the warm-up to the end that still counts as steady: the
// allocator's fragmentation, not a cycle's leftovers (10,000 leftovers of even one small picture
// would be several hundred MiB).
const long kMaxGrowthKiB = 16 * 1024;

#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return -1;
}

// ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p
//        -bf 2 -g 5 cycles-video.mkv
std::string VideoInput() {
    return MakeMedia("cycles-video.mkv",
                     "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v libx264 "
                     "-pix_fmt yuv420p -bf 2 -g 5");
}

intrusive_ptr<Proc::IStream> CreateVideo(const intrusive_ptr<Proc::IStreamRaw>& raw) {
    static const intrusive_ptr<Proc::IEffectFactory> effects = Proc::CreateEffectFactory();
    Proc::Codec::UniquePtr<Proc::Codec::DecoderInternal<Proc::IDecoderVideo>> decoder(
        new Proc::Codec::DecoderFFMPEGVideo(effects));
    return Proc::Codec::StreamDecoderVideo::Create(raw, decoder);
}

// ffmpeg -f lavfi -i sine=frequency=440:duration=1 -c:a aac cycles-audio.m4a
std::string AudioInput() {
    return MakeMedia("cycles-audio.m4a", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac");
}

intrusive_ptr<Proc::IStream> CreateAudio(const intrusive_ptr<Proc::IStreamRaw>& raw) {
    static const intrusive_ptr<Proc::IEffectFactory> effects = Proc::CreateEffectFactory();
    Proc::Codec::UniquePtr<Proc::Codec::DecoderInternal<Proc::IDecoderAudio>> decoder(
        new Proc::Codec::DecoderFFMPEGAudio(effects));
    return Proc::Codec::StreamDecoderAudio::Create(raw, decoder);
}

// ffmpeg -i cycles.srt -c:s srt cycles-subtitle.mkv   (an event every 200 ms for 2 s)
std::string SubtitleInput() {
    const std::string srt = Test::SubRipEvents(10, 200, 150);
    const std::string source = WriteFile("cycles.srt", srt);
    return MakeMedia("cycles-subtitle.mkv", "-i '" + source + "' -c:s srt");
}

intrusive_ptr<Proc::IStream> CreateSubtitle(const intrusive_ptr<Proc::IStreamRaw>& raw) {
    static const intrusive_ptr<Proc::IEffectFactory> effects = Proc::CreateEffectFactory();
    Proc::Codec::UniquePtr<Proc::Codec::DecoderInternal<Proc::IDecoderSubtitle>> decoder(
        new Proc::Codec::DecoderFFMPEGSubtitle(effects));
    return Proc::Codec::StreamDecoderSubtitle::Create(raw, decoder);
}

struct Medium {
    const char* name;
    std::string (*input)();
    MediaType mediaType;
    intrusive_ptr<Proc::IStream> (*create)(const intrusive_ptr<Proc::IStreamRaw>&);
};

std::ostream& operator<<(std::ostream& out, const Medium& medium) {
    return out << medium.name;
}

class DecodedStreamCycles : public ::testing::TestWithParam<Medium> {
  protected:
    static void TearDownTestSuite() { av_cpu_force_count(0); }
};

// Codec threads for a cycle: every tenth cycle runs the codec with two of them (frame threads
// for h264), as on the CI machine, the others with one. Starting threads makes a cycle five times
// dearer, and their number is not what most cycles are about.
void ThreadsForCycle(int cycle) {
    av_cpu_force_count(cycle % 10 == 0 ? 2 : 1);
}

intrusive_ptr<Proc::IStreamRaw> FirstStream(const Host::Demuxer& demuxer, MediaType mediaType) {
    for (unsigned i = 0; i < demuxer.GetStreamCount(); ++i) {
        intrusive_ptr<Proc::IStreamRaw> raw = demuxer.GetStream(i);
        if (raw && raw->GetMediaType() == mediaType) {
            return raw;
        }
    }
    return intrusive_ptr<Proc::IStreamRaw>();
}

TEST_P(DecodedStreamCycles, CreateReadSeekReleaseDestroyLeavesNothingBehind) {
    const Medium& medium = GetParam();
    const std::string path = medium.input();
    ASSERT_FALSE(path.empty());
    intrusive_ptr<Host::Demuxer> demuxer;
    intrusive_ptr<Proc::IStreamRaw> raw;
    long warm = -1;
    int delivered = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle % kCyclesPerDemuxer == 0) {
            raw.reset();
            demuxer = Host::Demuxer::Open(path);
            raw = FirstStream(*demuxer, medium.mediaType);
            ASSERT_TRUE(raw);
        }
        ThreadsForCycle(cycle);
        // The raw stream is shared by the cycles: each starts from the beginning.
        raw->RequestSeek(0, nullptr);
        raw->DoSeek();
        {
            const intrusive_ptr<Proc::IStream> stream = medium.create(raw);
            delivered += stream->ReadStream() ? 1 : 0;
            stream->GetPosition();
            stream->RequestSeek(500000, nullptr);
            stream->DoSeek();
            stream->GetSeekResult();
            delivered += stream->ReadStream() ? 1 : 0;
            stream->ReleaseInternalData();
            delivered += stream->ReadStream() ? 1 : 0;
            stream->GetStatistic();
        }
        if (cycle + 1 == kWarmUp) {
            warm = ResidentKiB();
        }
    }
    // Every cycle delivered its items: the cycles did what they claim.
    EXPECT_EQ(delivered, 3 * kCycles);
    raw.reset();
    demuxer.reset();
    const long end = ResidentKiB();
    ASSERT_GT(warm, 0);
    RecordProperty("ResidentKiBAfterWarmUp", std::to_string(warm));
    RecordProperty("ResidentKiBAtEnd", std::to_string(end));
    if (!kSanitized) {
        EXPECT_LE(end - warm, kMaxGrowthKiB) << "resident " << warm << " KiB after " << kWarmUp
                                             << " cycles, " << end << " KiB after " << kCycles;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Media, DecodedStreamCycles,
    ::testing::Values(Medium{"Video", VideoInput, MEDIA_TYPE_VIDEO, CreateVideo},
                      Medium{"Audio", AudioInput, MEDIA_TYPE_AUDIO, CreateAudio},
                      Medium{"Subtitle", SubtitleInput, MEDIA_TYPE_SUBTITLE, CreateSubtitle}),
    [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Test
}  // namespace Yoruna
