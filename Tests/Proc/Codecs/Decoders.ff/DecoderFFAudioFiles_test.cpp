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
    // How many samples our end may lie before or after FFmpeg's last sample; -1: it may lie up to
    // 50 ms before it (where the host ends the stream at a stated end).
    int endSlack = -1;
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
    // CAF's packets state no duration; the last one holds a short frame: no silence after it.
    {"AlacCaf", "adec-alac.caf", STEREO "-c:a alac", AV_SAMPLE_FMT_S32P, 2, 0},
    // WMA holds two frames back at the start and gives one out at the end, after the packets'
    // end. The times of ASF, FLV and RealMedia are milliseconds: the end counts the samples from
    // the first frame (the last frame's time is off them by a fraction of a millisecond).
    {"Wmav1Asf", "adec-wmav1.asf", STEREO "-c:a wmav1", AV_SAMPLE_FMT_FLTP, 2, 0},
    {"Wmav2Asf", "adec-wmav2.wma", STEREO "-c:a wmav2", AV_SAMPLE_FMT_FLTP, 2, 0},
    // Matroska states the packets' end; the frame after them is FFmpeg's as well.
    {"Wmav2Mkv", "adec-wmav2.mkv", STEREO "-c:a wmav2", AV_SAMPLE_FMT_FLTP, 2, 0},
    // Matroska states an end that only rounds the packets' end to its milliseconds.
    {"DtsMkv", "adec-dts.mkv", STEREO "-strict -2 -c:a dca", AV_SAMPLE_FMT_FLTP, 2, 0},
    // The end that the last packet's DiscardPadding cuts, to the sample.
    {"Mp3Mkv", "adec-mp3.mkv", STEREO "-c:a libmp3lame -b:a 128k", AV_SAMPLE_FMT_FLTP, 2, 0},
    // The stated ends of MP3 in these containers are guesses (WAV's byte rate, ASF's and FLV's
    // play durations).
    {"Mp3Wav", "adec-mp3.wav", STEREO "-c:a libmp3lame -b:a 128k", AV_SAMPLE_FMT_FLTP, 2, 0},
    {"Mp3Asf", "adec-mp3.asf", STEREO "-c:a libmp3lame -b:a 128k", AV_SAMPLE_FMT_FLTP, 2, 0},
    {"Mp3Flv", "adec-mp3.flv", STEREO "-c:a libmp3lame -b:a 128k", AV_SAMPLE_FMT_FLTP, 2, 0},
    // Nellymoser's encoder times its last packet 2.5 ms before the samples before it end.
    {"NellymoserFlv", "adec-nellymoser.flv",
     "-f lavfi -i sine=frequency=440:duration=1.5 -ar 22050 -c:a nellymoser", AV_SAMPLE_FMT_FLT, 1,
     0},
    // Packets without a duration, frames of 4096 samples.
    {"AdpcmSwfFlv", "adec-adpcm-swf.flv",
     "-f lavfi -i sine=frequency=440:duration=1.5 -ar 22050 -c:a adpcm_swf", AV_SAMPLE_FMT_S16, 1,
     0},
    {"Ac3Rm", "adec-ac3.rm", STEREO "-c:a ac3", AV_SAMPLE_FMT_FLTP, 2, 0},
};

// Block after block from 0 to the duration, each starting where the one before ended.
void ExpectGapless(const Support::StreamOutput& output) {
    avTime expected = 0;
    for (const Support::Timed& block : output.blocks) {
        EXPECT_NEAR(block.time, expected, 1) << "block at " << block.time;
        EXPECT_GT(block.samples, 0);
        expected = block.time + block.duration;
    }
    // The cut at the duration falls on a sample.
    EXPECT_NEAR(expected, output.duration, 1000000 / (2 * output.sampleRate) + 1);
}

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

    ExpectGapless(output);

    const int frameBytes = av_get_bytes_per_sample(output.format) * output.channels;
    const avTime first = Support::FirstAudioFrameTime(path);
    const size_t lead = static_cast<size_t>(
        av_rescale(std::max<avTime>(first, 0), output.sampleRate, 1000000) * frameBytes);
    std::string reference = Support::ReferenceSamples(path, output.format);
    ASSERT_FALSE(reference.empty());
    ASSERT_GE(output.samples.size(), lead);
    EXPECT_EQ(output.samples.substr(0, lead), std::string(lead, '\0'))
        << "filler before " << first << " µs";
    const std::string decoded = output.samples.substr(lead);
    const size_t common = std::min(decoded.size(), reference.size());
    if (input.endSlack < 0) {
        // The stream ends where the host says it does; FFmpeg's decode may go on a little longer.
        EXPECT_GE(common + frameBytes * output.sampleRate / 20, reference.size());
    } else {
        EXPECT_NEAR(static_cast<double>(decoded.size() / frameBytes),
                    static_cast<double>(reference.size() / frameBytes), input.endSlack)
            << "samples after the lead, ours and FFmpeg's";
    }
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

// A hole in the packet times is silence in the output, the format's own silence, exactly as long
// as the hole; FFmpeg's samples go on after it. A hole under one block is silence inside the
// decoder's block, a longer one the stream's fillers.
struct HoleInput {
    const char* name;
    const char* file;
    const char* ffmpegArgs;
    int holeStart;  // samples before the hole
    int holeSamples;
    char silence;
};

std::ostream& operator<<(std::ostream& out, const HoleInput& input) {
    return out << input.name;
}

const HoleInput kHoles[] = {
    // asetpts moves every frame from 1 s on by 2 s; frames are 1024 samples, so the hole
    // starts at 1.024 s.
    {"PcmU8TwoSeconds", "adec-hole-u8.mkv",
     "-f lavfi -i \"aevalsrc=0.5*sin(440*2*PI*t):d=2:s=8000,asetpts='if(gte(T,1),PTS+2*SR,PTS)'\" "
     "-c:a pcm_u8",
     8192, 16000, '\x80'},
    {"PcmS16TwelveSeconds", "adec-hole-s16.mkv",
     "-f lavfi -i \"aevalsrc=0.5*sin(440*2*PI*t):d=2:s=8000,asetpts='if(gte(T,1),PTS+12*SR,PTS)'\" "
     "-c:a pcm_s16le",
     8192, 96000, '\0'},
};

class AudioHoleTest : public ::testing::TestWithParam<HoleInput> {};

TEST_P(AudioHoleTest, HoleBecomesSilenceOfItsLength) {
    const HoleInput& input = GetParam();
    const std::string path = Support::MakeMedia(input.file, input.ffmpegArgs);
    ASSERT_FALSE(path.empty());
    const Support::StreamOutput output = Support::ReadDecodedStream(path);
    ASSERT_FALSE(output.blocks.empty());
    ExpectGapless(output);

    const size_t frameBytes = av_get_bytes_per_sample(output.format) * output.channels;
    const std::string reference = Support::ReferenceSamples(path, output.format);
    const size_t before = input.holeStart * frameBytes;
    const size_t hole = input.holeSamples * frameBytes;
    ASSERT_GT(reference.size(), before);
    std::string want =
        reference.substr(0, before) + std::string(hole, input.silence) + reference.substr(before);
    ASSERT_EQ(output.samples.size(), want.size());
    EXPECT_TRUE(output.samples == want);
    EXPECT_EQ(output.samples.substr(before, hole), std::string(hole, input.silence));
}

INSTANTIATE_TEST_SUITE_P(Holes, AudioHoleTest, ::testing::ValuesIn(kHoles),
                         [](const ::testing::TestParamInfo<HoleInput>& info) {
                             return std::string(info.param.name);
                         });

// Two ADTS streams of different rate and channel count, one after the other, as a broadcast
// recording has them: the decoder takes the new format and the timeline goes on without a hole.
TEST(AudioFormatChange, TimelineGoesOnAcrossTheChange) {
    // ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a aac part1.aac
    // ffmpeg -f lavfi -i aevalsrc='0.3*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=1:s=48000
    //        -c:a aac part2.aac
    // cat part1.aac part2.aac > adec-change.aac
    const std::string first = Support::MakeMedia(
        "adec-change1.aac", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a aac");
    const std::string second = Support::MakeMedia(
        "adec-change2.aac",
        "-f lavfi -i aevalsrc='0.3*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=1:s=48000 -c:a aac");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::string path = Support::WriteFile(
        "adec-change.aac", Support::RunCommand("cat '" + first + "' '" + second + "'"));

    Support::OpenedAudio audio = Support::LoadAudio(path);
    ASSERT_TRUE(audio.Open(AV_NOPTS_VALUE));
    EXPECT_EQ(audio.decoder->m_sampleRate, 44100);
    avTime expected = 0;
    avTime end = 0;
    for (intrusive_ptr<IDataPacket> packet; (packet = audio.stream->Read());) {
        const intrusive_ptr<IDataAudio> block = audio.decoder->Decode(packet);
        if (block && block->GetSampleCount() > 0) {
            EXPECT_NEAR(block->GetTime(), expected, 25) << "block at " << block->GetTime();
            expected = block->GetTime() + block->GetDuration();
            end = expected;
        }
    }
    EXPECT_EQ(audio.decoder->m_sampleRate, 48000);
    EXPECT_EQ(audio.decoder->m_channels, 2);
    EXPECT_EQ(audio.decoder->m_channelLayout, 0x3u);
    EXPECT_EQ(audio.decoder->m_bytesPerSample, 4);
    // Both parts' audio, each a little over 1 s with the encoder's padding.
    EXPECT_GT(end, 1900000);
    EXPECT_LT(end, 2200000);
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
