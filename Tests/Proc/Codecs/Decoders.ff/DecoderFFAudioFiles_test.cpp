// The FFmpeg audio decoder on real inputs made by the ffmpeg command, read through the decoded
// audio stream as a host reads it: the samples equal FFmpeg's own decoding from where FFmpeg puts
// its first sample (the filler before it is silence), and the blocks cover the stream from 0 to
// its duration without a hole or an overlap.
#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Tests/Proc/Codecs/Decoders.ff/AudioTestSupport.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

namespace Support = Yoruna::Test;

struct AudioInput {
    const char* name;
    const char* file;
    const char* ffmpegArgs;  // ffmpeg <args> <file>
    AVSampleFormat format;   // of the blocks
    int channels;
};

std::ostream& operator<<(std::ostream& out, const AudioInput& input) {
    return out << input.name;
}

// Two tones, so that a swap of channels shows.
#define STEREO "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=1.5:s=44100 "

const AudioInput kInputs[] = {
    // MP4 marks the encoder's priming samples for skipping: the first packet yields nothing.
    {"AacMp4", "adec-aac.mp4", STEREO "-c:a aac -b:a 96k", AV_SAMPLE_FMT_FLTP, 2},
    {"AacAdts", "adec-aac.aac", STEREO "-c:a aac -b:a 96k", AV_SAMPLE_FMT_FLTP, 2},
    // The LAME header states the encoder delay; libavcodec skips it.
    {"Mp3EncoderDelay", "adec-lame.mp3", STEREO "-c:a libmp3lame -b:a 128k", AV_SAMPLE_FMT_FLTP, 2},
    {"Mp3NoDelayInfo", "adec-noxing.mp3", STEREO "-c:a libmp3lame -b:a 128k -write_xing 0",
     AV_SAMPLE_FMT_FLTP, 2},
    {"OpusOgg", "adec-opus.ogg",
     "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=1.5:s=48000 -c:a libopus",
     AV_SAMPLE_FMT_FLTP, 2},
    {"OpusMkv", "adec-opus.mkv",
     "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=1.5:s=48000 -c:a libopus",
     AV_SAMPLE_FMT_FLTP, 2},
    {"VorbisOgg", "adec-vorbis.ogg", STEREO "-c:a libvorbis", AV_SAMPLE_FMT_FLTP, 2},
    {"Flac", "adec-flac.flac", STEREO "-c:a flac -sample_fmt s16", AV_SAMPLE_FMT_S16, 2},
    {"Flac24", "adec-flac24.flac", STEREO "-c:a flac -sample_fmt s32", AV_SAMPLE_FMT_S32, 2},
    {"Ac3FivePointOne", "adec-ac3.ac3",
     "-f lavfi -i aevalsrc='0.3*sin(300*2*PI*t)|0.3*sin(400*2*PI*t)|0.3*sin(500*2*PI*t)|"
     "0.1*sin(60*2*PI*t)|0.3*sin(700*2*PI*t)|0.3*sin(800*2*PI*t)':d=1.5:s=48000 "
     "-channel_layout 5.1 -c:a ac3",
     AV_SAMPLE_FMT_FLTP, 6},
};

class AudioInputTest : public ::testing::TestWithParam<AudioInput> {};

TEST_P(AudioInputTest, DecodesLikeFfmpegOnAGaplessTimeline) {
    const AudioInput& input = GetParam();
    const std::string path = Support::MakeMedia(input.file, input.ffmpegArgs);
    ASSERT_FALSE(path.empty());

    const Support::StreamOutput output = Support::ReadDecodedStream(path);
    ASSERT_FALSE(output.blocks.empty());
    EXPECT_EQ(output.format, input.format);
    EXPECT_EQ(output.channels, input.channels);
    ASSERT_NE(output.duration, AV_NOPTS_VALUE);

    // Block after block from 0 to the duration, each starting where the one before ended.
    avTime expected = 0;
    for (const Support::Timed& block : output.blocks) {
        EXPECT_NEAR(block.time, expected, 1) << "block at " << block.time;
        EXPECT_GT(block.samples, 0);
        expected = block.time + block.duration;
    }
    // The cut at the duration falls on a sample.
    EXPECT_NEAR(expected, output.duration, 1000000 / (2 * output.sampleRate) + 1);

    const int frameBytes = av_get_bytes_per_sample(output.format) * output.channels;
    const avTime first = Support::ReferenceFirstTime(path);
    const size_t lead = static_cast<size_t>(
        av_rescale(std::max<avTime>(first, 0), output.sampleRate, 1000000) * frameBytes);
    std::string reference = Support::ReferenceSamples(path, output.format);
    ASSERT_FALSE(reference.empty());
    ASSERT_GE(output.samples.size(), lead);
    EXPECT_EQ(output.samples.substr(0, lead), std::string(lead, '\0'))
        << "filler before " << first << " µs";
    const std::string decoded = output.samples.substr(lead);
    const size_t common = std::min(decoded.size(), reference.size());
    // The stream ends where the host says it does; FFmpeg's decode may go on a little longer.
    EXPECT_GE(common + frameBytes * output.sampleRate / 20, reference.size());
    size_t mismatch = 0;
    while (mismatch < common && decoded[mismatch] == reference[mismatch]) {
        ++mismatch;
    }
    EXPECT_EQ(mismatch, common) << "first difference at sample " << mismatch / frameBytes << " of "
                                << common / frameBytes << "; lead " << lead / frameBytes
                                << ", ours " << decoded.size() / frameBytes << ", FFmpeg's "
                                << reference.size() / frameBytes;
}

INSTANTIATE_TEST_SUITE_P(Inputs, AudioInputTest, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<AudioInput>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
