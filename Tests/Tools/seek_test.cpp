// Seeking on real files through the whole host path (demuxer, plug-in, tool): a seek to T gives
// what a full decode gives from T on. Video: the picture covering T and every later one, with the
// same times, durations and checksums. Audio: the WAV holds the full decode's samples from the
// sample at T on, bit for bit. Subtitles: the events that are still on screen at T and the later
// ones. Each row is a kind of real file on which a seek once went wrong.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tests/Support/SubtitleMedia.h"
#include "Tests/Support/TestMedia.h"
#include "Tests/Tools/ToolRun.h"

namespace {

namespace Support = Yoruna::Test;
using Support::LastStderr;
using Support::MakeMedia;
using Support::MediaDir;
using Support::Row;
using Support::Tool;

struct SeekCase {
    const char* name;
    const char* file;
    const char* ffmpegArgs;  // ffmpeg <args> <file>
    const char* streams;     // --streams
    double target;           // seconds
};

std::ostream& operator<<(std::ostream& out, const SeekCase& c) {
    return out << c.name;
}

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string TargetArg(double target) {
    char text[32];
    snprintf(text, sizeof(text), "%.6f", target);
    return text;
}

long long Microseconds(double seconds) {
    return std::llround(seconds * 1e6);
}

// Video: the pictures that a full decode shows from the target on.
const SeekCase kVideoCases[] = {
    // Packets with decode times only: the key packet before the target is shown after the two
    // B-pictures that follow it, and those cover the target.
    {"Mpeg4BFramesAvi", "seek-mpeg4-bf2.avi",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg4 -bf 2 -g 12", "v", 1.37},
    {"Mpeg2Elementary", "seek-mpeg2-bf2.m2v",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg2video -bf 2 -g 12", "v", 1.37},
    // A program stream: most key packets have a decode time alone, which is when their picture
    // leaves the decoder; the target lies between that and the picture's display time.
    {"Mpeg2ProgramStream", "seek-mpeg2-bf2.mpg",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg2video -bf 2 -g 12 -f mpeg", "v",
     1.37},
    // Shortly after a key picture known only by its decode time: decoding starts at that key
    // packet, whose B-pictures shown before it are counted, and the first pictures still come
    // with the full decode's times (H.264 with pyramids holds two pictures back).
    {"Mpeg4BFramesAviAfterAKey", "seek-mpeg4-bf2.avi",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg4 -bf 2 -g 12", "v", 1.50},
    {"Mpeg2ElementaryAfterAKey", "seek-mpeg2-bf2.m2v",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg2video -bf 2 -g 12", "v", 1.50},
    {"H264OpenGopAviAfterAKey", "seek-h264-opengop.avi",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v libx264 -bf 3 -g 12 "
     "-x264opts open-gop=1",
     "v", 0.60},
    // Video that starts half a second after the audio: a seek to 0 is met by its first picture, as
    // in the full decode, whose fillers cover the time before it.
    {"VideoStartingLateMatroska", "seek-late-video.mkv",
     "-itsoffset 0.5 -f lavfi -i testsrc=size=160x120:rate=25:duration=1.5 -f lavfi -i "
     "sine=frequency=440:duration=2 -map 0:v -map 1:a -c:v libx264 -g 25 -c:a aac",
     "v", 0.0},
    // AAC's priming puts the input's start before the first picture (23 ms in): the full decode
    // starts that picture at 0, and a seek just after 0 decodes from the first packet, as the full
    // decode does, and gives that picture with the same start, not one moved to the target.
    {"H264BesideAacMatroskaJustAfterTheStart", "seek-h264-aac-start.mkv",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i "
     "sine=frequency=440:duration=1 -c:v libx264 -g 25 -c:a aac",
     "v", 0.001},
    // An MPEG-4 elementary stream with B-frames: its first packet has no decode time when
    // libavformat indexes it, so a seek to the start by time would land at the second key packet.
    {"Mpeg4ElementaryAtZero", "seek-mpeg4-bf2-es.m4v",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mpeg4 -bf 2 -g 12 -f m4v", "v", 0.0},
    // A single image, whose demuxer refuses a seek before the start: a seek to 0 gives it.
    {"StillImageAtZero", "seek-still.jpg",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.04 -c:v mjpeg", "v", 0.0},
    // Before the first picture of video that starts half a second in: the full decode fills that
    // time from 0 with 40 ms copies of the first picture, and the seek gives the copy covering
    // the target (0.24 to 0.28 s) and the later ones, not copies from the target on.
    {"VideoStartingLateMatroskaBeforeItsFirstPicture", "seek-late-video.mkv",
     "-itsoffset 0.5 -f lavfi -i testsrc=size=160x120:rate=25:duration=1.5 -f lavfi -i "
     "sine=frequency=440:duration=2 -map 0:v -map 1:a -c:v libx264 -g 25 -c:a aac",
     "v", 0.27},
    // Palettes come with the first packet only (AVI, QuickTime): the pictures after a seek are
    // the full decode's, not ones on an empty palette.
    {"PaletteAvi", "seek-pal8.avi",
     "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -vf format=pal8 -c:v rawvideo", "v", 0.5},
    {"PaletteQuickTime", "seek-smc.mov",
     "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -vf format=pal8 -c:v smc", "v", 0.5},
    // Into the last picture: it keeps its own time, as in the full decode, and does not start at
    // the target.
    {"H264LastPicture", "seek-h264.mp4",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v libx264 -bf 3 -g 25", "v", 2.97},
};

// The framemd5 rows of a full decode of `input` (`options` selects the streams).
std::vector<Row> FullDecode(const std::string& options, const std::string& input) {
    int status = -1;
    const std::vector<Row> full =
        Support::ParseFrameMD5(Tool(options + " --framemd5 - " + Quoted(input), &status));
    EXPECT_EQ(status, 0) << LastStderr();
    return full;
}

// A seek to `target` gives the rows of `full` from the picture covering the target on.
void ExpectFullDecodeFrom(const std::vector<Row>& full, const std::string& options,
                          const std::string& input, double target) {
    int status = -1;
    const std::vector<Row> sought = Support::ParseFrameMD5(
        Tool(options + " --seek " + TargetArg(target) + " --framemd5 - " + Quoted(input), &status));
    ASSERT_EQ(status, 0) << LastStderr();
    EXPECT_NE(LastStderr().find("seek 0: ok"), std::string::npos) << LastStderr();

    std::vector<Row> expected;
    for (const Row& row : full) {
        if (row.start + row.duration > Microseconds(target)) {
            expected.push_back(row);
        }
    }
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(sought.size(), expected.size());
    for (size_t i = 0; i < sought.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(sought[i].start, expected[i].start);
        EXPECT_EQ(sought[i].duration, expected[i].duration);
        EXPECT_EQ(sought[i].hash, expected[i].hash);
    }
}

class VideoSeek : public testing::TestWithParam<SeekCase> {};

TEST_P(VideoSeek, GivesTheFullDecodeFromTheTarget) {
    const SeekCase& c = GetParam();
    const std::string input = MakeMedia(c.file, c.ffmpegArgs);
    ASSERT_FALSE(input.empty());
    const std::string options = std::string("--quiet --streams ") + c.streams;
    ExpectFullDecodeFrom(FullDecode(options, input), options, input, c.target);
}

INSTANTIATE_TEST_SUITE_P(Files, VideoSeek, testing::ValuesIn(kVideoCases),
                         [](const testing::TestParamInfo<SeekCase>& info) {
                             return std::string(info.param.name);
                         });

// MPEG-2 film with soft pulldown in an elementary stream: libavformat counts the packets' times
// from their fields (three and two in turn) and, after a seek, counts again from where it landed,
// a field off. The pictures after a seek keep the times of a reading from the start: a seek into
// the first group of pictures (from the input's first byte), just after a key picture (its own
// picture covers the target), and mid-group.
// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=24000/1001:duration=2 -c:v mpeg2video
//        -flags +ildct+ilme -bf 0 -g 12 -f mpeg2video seek-film24.m2v
// then flagged for soft pulldown (Support::SoftPulldown): seek-soft-pulldown.m2v
TEST(VideoSeekSoftPulldown, GivesTheFullDecodeFromTheTarget) {
    const std::string film =
        MakeMedia("seek-film24.m2v",
                  "-f lavfi -i testsrc2=size=160x120:rate=24000/1001:duration=2 -c:v mpeg2video "
                  "-flags +ildct+ilme -bf 0 -g 12 -f mpeg2video");
    ASSERT_FALSE(film.empty());
    const std::string input = Support::SoftPulldown("seek-soft-pulldown.m2v", film);
    ASSERT_FALSE(input.empty());
    const std::string options = "--quiet --streams v";
    const std::vector<Row> full = FullDecode(options, input);
    for (double target : {0.05, 0.52, 0.55, 1.04, 1.6}) {
        SCOPED_TRACE("seek " + TargetArg(target));
        ExpectFullDecodeFrom(full, options, input, target);
    }
}

// The samples of a WAV file the tool wrote, with its frame size and rate.
struct Wav {
    std::string samples;
    int frameBytes = 0;
    int rate = 0;
};

Wav ReadWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    Wav wav;
    auto field = [&data](size_t at, size_t bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes && at + i < data.size(); ++i) {
            value |= static_cast<uint32_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
        }
        return value;
    };
    const size_t format = data.find("fmt ");
    const size_t samples = data.find("data");
    if (format == std::string::npos || samples == std::string::npos) {
        return wav;
    }
    wav.rate = static_cast<int>(field(format + 12, 4));
    wav.frameBytes = static_cast<int>(field(format + 20, 2));
    wav.samples = data.substr(samples + 8, field(samples + 4, 4));
    return wav;
}

// Audio: the WAV of a seek is the full decode's from the target sample on. The target lies
// between samples and between packets; decoding must start early enough for the codec to have
// built up what the audio at the target depends on (the overlap of transforms, MP3's bit
// reservoir). AAC without noise substitution, whose random noise differs with where decoding
// began.
const SeekCase kAudioCases[] = {
    {"AacMp4", "seek-aac.mp4", "-f lavfi -i sine=frequency=440:duration=2 -c:a aac -aac_pns 0", "a",
     1.5},
    // Near the start: the packet before 0 (the encoder's priming) is needed too.
    {"AacMp4NearStart", "seek-aac.mp4",
     "-f lavfi -i sine=frequency=440:duration=2 -c:a aac -aac_pns 0", "a", 0.01},
    // Matroska rounds packet times to milliseconds: the output after the seek must still lie on
    // the samples of the full decode.
    {"AacMatroska48k", "seek-aac-48k.mkv",
     "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 -ac 2 -c:a aac -aac_pns 0", "a",
     0.5},
    // Beside video, where the seek lands at a key picture: the audio's first time, rounded to
    // microseconds, must not move the end of the stream by a sample.
    {"AacBesideVideoTs", "seek-av.ts",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -f lavfi -i "
     "sine=frequency=440:duration=4 "
     "-c:v libx264 -g 25 -c:a aac -aac_pns 0",
     "v,a", 1.37},
    {"Mp3", "seek-mp3.mp3",
     "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 -c:a libmp3lame -b:a 32k", "a",
     1.37},
    // Opus in Matroska: its 6.5 ms codec delay is rounded to 7 ms, and its decoder drops the
    // delay again after the seek. Its state takes some 500 ms to reach the full decode's samples.
    {"OpusMatroska", "seek-opus.mkv",
     "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=2.5:s=48000 -c:a libopus",
     "a", 1.37},
    // At and just before the first sample, which lies after the codec delay: the seek decodes
    // from the first packet, as the full decode does, and is good.
    {"OpusMatroskaAtZero", "seek-opus.mkv",
     "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=2.5:s=48000 -c:a libopus",
     "a", 0.0},
    {"OpusMatroskaBeforeTheFirstSample", "seek-opus.mkv",
     "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=2.5:s=48000 -c:a libopus",
     "a", 0.001},
    {"OpusWebm", "seek-opus.webm",
     "-f lavfi -i anoisesrc=d=2.5:c=pink:a=0.2 -ar 48000 -c:a libopus -b:a 32k", "a", 2.1},
    // Vorbis packets of 128 to 1024 samples on milliseconds; at 48 kHz the muxer also rounded the
    // negative start of the first packet (128 samples before 0) to 3 ms.
    {"VorbisWebm", "seek-vorbis.webm",
     "-f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -c:a libvorbis", "a", 0.77},
    // The first sample comes after the priming packet, at 3 ms.
    {"VorbisWebmAtZero", "seek-vorbis.webm",
     "-f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -c:a libvorbis", "a", 0.0},
    {"VorbisWebmBeforeTheFirstSample", "seek-vorbis.webm",
     "-f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -c:a libvorbis", "a", 0.001},
    // Video that starts after the audio: Matroska's cues list the video only, so a seek to 0 by
    // them lands at the first picture; the audio before it must be read too.
    {"OpusBeforeLateVideoMatroska", "seek-opus-before-late-video.mkv",
     "-f lavfi -i sine=f=440:d=1 -itsoffset 0.5 -f lavfi -i "
     "testsrc=size=160x120:rate=25:duration=0.5 -map 0 -map 1 -c:a libopus -c:v libx264",
     "v,a", 0.0},
    // PCM and DTS state no frame size, and Matroska rounds their packets' times to milliseconds
    // (up to 24 samples at 48 kHz): the seek's output starts on the full decode's packet
    // boundaries, as for codecs with a frame size.
    {"PcmMatroska", "seek-pcm.mkv",
     "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 -c:a pcm_s24le", "a", 1.0135},
    {"DtsMatroska", "seek-dts.mkv",
     "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=2:s=48000 -strict -2 "
     "-c:a dca",
     "a", 1.506},
    // Beside video the input lands at the video's key packet before the target, closer to it
    // than the audio's pre-roll (Opus: 1 s, its decoder state converges slowly; Vorbis: the
    // overlap with the packet before): the audio's packets before it are read too. Just after a
    // key picture (at 1 s), and mid-group between two Opus packets.
    {"OpusBesideVideoWebmAfterAKey", "seek-vp9-opus.webm",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i "
     "aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=3:s=48000 -c:v libvpx-vp9 -deadline "
     "realtime -g 25 -c:a libopus",
     "v,a", 1.1},
    {"OpusBesideVideoWebmMidGroup", "seek-vp9-opus.webm",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i "
     "aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=3:s=48000 -c:v libvpx-vp9 -deadline "
     "realtime -g 25 -c:a libopus",
     "v,a", 1.513},
    // Opus in MPEG-TS, which states no pre-roll: Opus's own 80 ms count, and decoding starts
    // 1 s before the target as in Matroska (200 ms left the decoder state off by up to 1e-3).
    {"OpusMpegTs", "seek-opus.ts",
     "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=2.5:s=48000 -c:a libopus",
     "a", 2.1},
    {"OpusBesideVideoMpegTs", "seek-h264-opus.ts",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i "
     "aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=3:s=48000 -c:v libx264 -g 25 "
     "-c:a libopus",
     "v,a", 2.02},
    {"VorbisBesideVideoWebmAfterAKey", "seek-vp9-vorbis.webm",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i "
     "sine=frequency=440:duration=3:sample_rate=48000 -c:v libvpx-vp9 -deadline realtime -g 25 "
     "-c:a libvorbis",
     "v,a", 1.02},
    // ADPCM in FLV: packets of 4096 samples on milliseconds, snapped to their length as PCM's.
    {"AdpcmSwfFlv", "seek-adpcm-swf.flv",
     "-f lavfi -i sine=frequency=440:duration=2 -ar 22050 -c:a adpcm_swf", "a", 0.934},
    // Vorbis in Ogg: packets timed to the sample, whose grid (a quarter of the short block) lies
    // the priming packet's 128 samples after the first packet.
    {"VorbisOgg", "seek-vorbis.ogg", "-f lavfi -i sine=frequency=440:duration=4 -c:a libvorbis",
     "a", 1.751675},
    {"VorbisMatroska48k", "seek-vorbis-48k.mkv",
     "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 -ac 2 -c:a libvorbis", "a", 0.5},
};

class AudioSeek : public testing::TestWithParam<SeekCase> {};

TEST_P(AudioSeek, WavHoldsTheFullDecodeFromTheTargetSample) {
    const SeekCase& c = GetParam();
    const std::string input = MakeMedia(c.file, c.ffmpegArgs);
    ASSERT_FALSE(input.empty());
    const std::string fullWav = MediaDir() + "/" + c.name + "-full.wav";
    const std::string seekWav = MediaDir() + "/" + c.name + "-seek.wav";
    const std::string streams = std::string("--quiet --streams ") + c.streams;
    int status = -1;
    Tool(streams + " --audio-out " + Quoted(fullWav) + " " + Quoted(input), &status);
    ASSERT_EQ(status, 0) << LastStderr();
    Tool(streams + " --seek " + TargetArg(c.target) + " --audio-out " + Quoted(seekWav) + " " +
             Quoted(input),
         &status);
    ASSERT_EQ(status, 0) << LastStderr();
    EXPECT_NE(LastStderr().find("seek 0: ok"), std::string::npos) << LastStderr();

    const Wav full = ReadWav(fullWav);
    const Wav sought = ReadWav(seekWav);
    ASSERT_GT(full.rate, 0);
    ASSERT_GT(full.frameBytes, 0);
    ASSERT_EQ(sought.rate, full.rate);
    const size_t cut = static_cast<size_t>(std::llround(c.target * full.rate)) *
                       static_cast<size_t>(full.frameBytes);
    ASSERT_LT(cut, full.samples.size());
    const std::string expected = full.samples.substr(cut);
    ASSERT_EQ(sought.samples.size(), expected.size());
    // The first differing sample, if any, tells more than two long strings.
    size_t differs = 0;
    while (differs < expected.size() && sought.samples[differs] == expected[differs]) {
        ++differs;
    }
    EXPECT_EQ(differs, expected.size())
        << "first difference at sample " << differs / static_cast<size_t>(full.frameBytes);
}

INSTANTIATE_TEST_SUITE_P(Files, AudioSeek, testing::ValuesIn(kAudioCases),
                         [](const testing::TestParamInfo<SeekCase>& info) {
                             return std::string(info.param.name);
                         });

// Subtitles: after a seek the events that ended before the target stay out; one that is on
// screen at the target comes out whole, with its own times, as do all later ones, and the seek
// is good.
// ffmpeg -i seek-subs.srt -c:s subrip seek-subs.mkv   (events of 400 ms every 500 ms from 0)
TEST(SubtitleSeek, GivesTheEventsStillShownAtTheTarget) {
    const std::string source =
        Support::WriteFile("seek-subs.srt", Support::SubRipEvents(8, 500, 400));
    const std::string input = MakeMedia("seek-subs.mkv", "-i " + Quoted(source) + " -c:s subrip");
    ASSERT_FALSE(input.empty());
    const std::vector<Support::SrtEvent> all = Support::ReferenceSrt(input);
    ASSERT_EQ(all.size(), 8u);
    // On an event (1.6 s lies in 1.5 to 1.9 s), between events, and on an event's end.
    for (double target : {1.6, 1.95, 1.9}) {
        SCOPED_TRACE("seek " + TargetArg(target));
        int status = -1;
        const std::string srt = Tool(
            "--quiet --streams s --seek " + TargetArg(target) + " --subs-out - " + Quoted(input),
            &status);
        ASSERT_EQ(status, 0) << LastStderr();
        // Subtitles have holes: an event after the target is no failed seek.
        EXPECT_NE(LastStderr().find("seek 0: ok"), std::string::npos) << LastStderr();
        std::vector<Support::SrtEvent> expected;
        for (const Support::SrtEvent& event : all) {
            if (event.endMs * 1000 > Microseconds(target)) {
                expected.push_back(event);
            }
        }
        const std::vector<Support::SrtEvent> events = Support::ParseSrt(srt);
        ASSERT_EQ(events.size(), expected.size()) << srt;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].startMs, expected[i].startMs);
            EXPECT_EQ(events[i].endMs, expected[i].endMs);
            EXPECT_EQ(events[i].text, expected[i].text);
        }
    }
}

// A long event that began before the key picture where the seek lands is still shown at the
// target: it comes out, as the later events do.
// ffmpeg -f lavfi -i testsrc=size=160x120:rate=25:duration=4 -i seek-long.srt -map 0 -map 1
//        -c:v libx264 -g 25 -c:s subrip seek-long.mkv   (events 0.5 to 3.5 s and 3.6 to 3.9 s)
TEST(SubtitleSeek, GivesALongEventBegunBeforeTheKeyPicture) {
    const std::string source = Support::WriteFile(
        "seek-long.srt",
        "1\n00:00:00,500 --> 00:00:03,500\nLong\n\n2\n00:00:03,600 --> 00:00:03,900\nShort\n\n");
    const std::string input = MakeMedia(
        "seek-long.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -i " +
                             Quoted(source) + " -map 0 -map 1 -c:v libx264 -g 25 -c:s subrip");
    ASSERT_FALSE(input.empty());
    for (const char* streams : {"s", "v,s"}) {
        SCOPED_TRACE(streams);
        int status = -1;
        const std::string srt = Tool(std::string("--quiet --streams ") + streams +
                                         " --seek 2.6 --subs-out - " + Quoted(input),
                                     &status);
        ASSERT_EQ(status, 0) << LastStderr();
        const std::vector<Support::SrtEvent> events = Support::ParseSrt(srt);
        ASSERT_EQ(events.size(), 2u) << srt;
        EXPECT_EQ(events[0].startMs, 500);
        EXPECT_EQ(events[0].endMs, 3500);
        EXPECT_EQ(events[1].startMs, 3600);
    }
}

// Subtitle inputs on which a seek lost or doubled events: the events after a seek are those of
// the full decode that end after the target or begin at or after it, with their own times and
// content (an ASS line's ReadOrder counts again from 0 after the flush, as in ffmpeg).
struct SubtitleSeekInput {
    const char* name;
    std::string (*make)();  // the input, with the command or drawing beside it
    std::vector<double> targets;
};

std::ostream& operator<<(std::ostream& out, const SubtitleSeekInput& c) {
    return out << c.name;
}

std::vector<Support::BitmapEvent> SeekBitmapEvents() {
    // 0.8 s long events from 0.5 s, 1.5 s apart; the DVB page time-out the encoder writes makes
    // the plug-in show each 3 s, longer than the container's packet duration.
    std::vector<Support::BitmapEvent> events(4);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].startMs = 500 + 1500 * static_cast<int64_t>(i);
        events[i].durationMs = 800;
        events[i].bitmap = Support::FilledBitmap(60 + 10 * static_cast<int>(i), 20, 0,
                                                 {0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF808080});
        Support::FillBox(events[i].bitmap, 4, 4, 50, 16, 1);
        Support::FillBox(events[i].bitmap, 8, 8, 40, 12, 2);
        events[i].bitmap.x = 200;
        events[i].bitmap.y = 400;
    }
    return events;
}

// dvdsub events drawn here, in Matroska next to 720 x 576 mpeg2video at 5 fps.
std::string SeekDvdMatroska() {
    return Support::MakeBitmapSubtitles("seek-dvd.mkv", "matroska", AV_CODEC_ID_DVD_SUBTITLE, 720,
                                        576, 720, 576, 6, SeekBitmapEvents());
}

const SubtitleSeekInput kSubtitleSeekInputs[] = {
    // Two events of one time, the first shorter: each comes out once.
    // ffmpeg -f lavfi -i testsrc=size=160x120:rate=25:duration=3 -i seek-same.ass -map 0
    //        -map 1 -c:v libx264 -c:s ass seek-same-ass.mkv
    {"SameStartAssMatroska",
     [] {
         const std::string source = Support::WriteFile(
             "seek-same.ass",
             "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, "
             "Fontsize\nStyle: Default,Arial,20\n\n[Events]\nFormat: Layer, Start, End, "
             "Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
             "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Shorter\n"
             "Dialogue: 1,0:00:00.50,0:00:02.00,Default,,0,0,0,,Longer\n"
             "Dialogue: 0,0:00:02.20,0:00:02.60,Default,,0,0,0,,Later\n");
         return MakeMedia("seek-same-ass.mkv",
                          "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -i " +
                              Quoted(source) + " -map 0 -map 1 -c:v libx264 -c:s ass");
     },
     {1.3, 1.7}},
    // AVI times XSUB packets by chunk counts (0.2 s apart here); the events' times are in them.
    // ffmpeg -i seek-dvd.mkv -map 0 -c:v copy -c:s xsub seek-xsub.avi
    {"XsubAvi",
     [] {
         const std::string dvd = SeekDvdMatroska();
         return MakeMedia("seek-xsub.avi", "-i " + Quoted(dvd) + " -map 0 -c:v copy -c:s xsub");
     },
     {1.0, 2.3, 4.0}},
    // DVB events, whose packets hold the page time-out, in Matroska, whose blocks last 0.8 s.
    {"DvbMatroska",
     [] {
         return Support::MakeBitmapSubtitles("seek-dvb.mkv", "matroska", AV_CODEC_ID_DVB_SUBTITLE,
                                             0, 0, 720, 576, 6, SeekBitmapEvents());
     },
     {2.6, 4.1}},
    // DVB in MPEG-TS: packets without durations, key pictures 1 s apart.
    {"DvbTs",
     [] {
         return Support::MakeBitmapSubtitles("seek-dvb.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 0,
                                             0, 720, 576, 6, SeekBitmapEvents());
     },
     {1.3, 3.9}},
    // The same cut from the middle: libavformat's index of an MPEG-TS holds only what reading
    // and seeking met, not every event of the window.
    // ffmpeg -ss 2.1 -i seek-dvb.ts -map 0 -c copy seek-dvb-cut.ts
    {"DvbTsCut",
     [] {
         const std::string whole =
             Support::MakeBitmapSubtitles("seek-dvb.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 0, 0,
                                          720, 576, 6, SeekBitmapEvents());
         return MakeMedia("seek-dvb-cut.ts", "-ss 2.1 -i " + Quoted(whole) + " -map 0 -c copy");
     },
     {1.7, 3.2}},
    // A .sup holds each display set as segments of one time, and the index leads a seek to the
    // last of them; a clearing set and the next shown one share a time.
    {"PgsSup",
     [] {
         std::vector<Support::PgsDisplaySet> sets;
         const std::vector<Support::BitmapEvent> events = SeekBitmapEvents();
         for (size_t i = 0; i < events.size(); ++i) {
             Support::PgsDisplaySet shown;
             shown.startMs = events[i].startMs;
             shown.bitmap = events[i].bitmap;
             Support::PgsDisplaySet cleared;
             cleared.startMs = i + 1 < events.size() ? events[i + 1].startMs : 6000;
             sets.push_back(shown);
             sets.push_back(cleared);
         }
         return Support::MakePgsFile("seek-pgs.sup", 720, 576, sets);
     },
     {1.0, 3.5, 4.0}},
};

class SubtitleSeekTest : public testing::TestWithParam<SubtitleSeekInput> {};

// The events of the tool's --subs-out .jsonl, the ReadOrder of ASS lines left out.
std::vector<nlohmann::json> SubtitleEvents(const std::string& input, const std::string& name,
                                           const std::string& seekArgs) {
    const std::string out = MediaDir() + "/" + name + ".jsonl";
    int status = -1;
    Tool("--quiet --streams s " + seekArgs + " --subs-out " + Quoted(out) + " " + Quoted(input),
         &status);
    EXPECT_EQ(status, 0) << LastStderr();
    std::vector<nlohmann::json> events;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json event = nlohmann::json::parse(line);
        for (nlohmann::json& rect : event["rects"]) {
            if (rect["type"] == "ass") {
                const std::string text = rect["text"];
                rect["text"] = text.substr(text.find(',') + 1);
            }
        }
        events.push_back(event);
    }
    return events;
}

TEST_P(SubtitleSeekTest, GivesTheFullDecodesEventsFromTheTargetOn) {
    const SubtitleSeekInput& c = GetParam();
    const std::string input = c.make();
    ASSERT_FALSE(input.empty());
    const std::vector<nlohmann::json> all =
        SubtitleEvents(input, std::string(c.name) + "-full", "");
    ASSERT_GE(all.size(), 3u);
    for (double target : c.targets) {
        SCOPED_TRACE("seek " + TargetArg(target));
        const long long at = Microseconds(target);
        std::vector<nlohmann::json> expected;
        for (const nlohmann::json& event : all) {
            const long long start = event["start"], duration = event["duration"];
            if (start >= at || (duration > 0 && start + duration > at)) {
                expected.push_back(event);
            }
        }
        ASSERT_FALSE(expected.empty());
        const std::vector<nlohmann::json> events =
            SubtitleEvents(input, std::string(c.name) + "-seek", "--seek " + TargetArg(target));
        EXPECT_NE(LastStderr().find(": ok"), std::string::npos) << LastStderr();
        ASSERT_EQ(events.size(), expected.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i], expected[i]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SubtitleSeekTest, testing::ValuesIn(kSubtitleSeekInputs),
                         [](const testing::TestParamInfo<SubtitleSeekInput>& info) {
                             return std::string(info.param.name);
                         });

// Seeks at the ends of a 2 s audio stream: less than a sample before the end, at the end and
// beyond it the stream has nothing left and the verdict at the end of the data is good (exit 0,
// nothing delivered); at 0 the whole stream comes out.
// ffmpeg -f lavfi -i sine=frequency=440:duration=2 -c:a aac seek-end-aac.mp4
TEST(AudioSeek, AtTheEndsOfTheStream) {
    const std::string input =
        MakeMedia("seek-end-aac.mp4", "-f lavfi -i sine=frequency=440:duration=2 -c:a aac");
    ASSERT_FALSE(input.empty());
    const struct {
        double target;
        long long samples;
    } cases[] = {{1.999999, 0}, {2.0, 0}, {2.5, 0}, {0.0, 88200}};
    for (const auto& c : cases) {
        SCOPED_TRACE("seek " + TargetArg(c.target));
        const std::string report = MediaDir() + "/seek-end-aac.json";
        int status = -1;
        Tool("--quiet --seek " + TargetArg(c.target) + " --report " + Quoted(report) + " " +
                 Quoted(input),
             &status);
        ASSERT_EQ(status, 0) << LastStderr();
        std::ifstream in(report);
        const nlohmann::json json = nlohmann::json::parse(in);
        const nlohmann::json& stream = json["streams"][0];
        EXPECT_EQ(stream["seek"], "ok");
        EXPECT_EQ(stream["samples"].get<long long>(), c.samples);
    }
}

}  // namespace
