// The host tool run on generated files, checked against the ffmpeg command's own decoding.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include "Host/ConfInt/CodecMaps.h"
#include "Host/ConfInt/FormatCodec.h"
#include "Tests/Support/SubtitleMedia.h"
#include "Tests/Support/TestMedia.h"
#include "Tests/Tools/ToolRun.h"

using Yoruna::Test::LastStderr;
using Yoruna::Test::MakeMedia;
using Yoruna::Test::MediaDir;
using Yoruna::Test::ParseFrameMD5;
using Yoruna::Test::Row;
using Yoruna::Test::RunCommand;
using Yoruna::Test::Tool;

namespace {

// Consecutive equal pictures (repeats and fillers) collapsed into one.
std::vector<std::string> Collapsed(const std::vector<Row>& rows) {
    std::vector<std::string> hashes;
    for (const Row& r : rows) {
        if (hashes.empty() || hashes.back() != r.hash) {
            hashes.push_back(r.hash);
        }
    }
    return hashes;
}

// The reference: FFmpeg's own decoding of the input's video in the tool's pixel format.
std::vector<Row> FfmpegFrameMD5(const std::string& input) {
    return ParseFrameMD5(RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i '" + input +
                                    "' -map 0:v -pix_fmt yuv420p -f framemd5 -"));
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The input's video through the tool and through FFmpeg, as framemd5 rows.
void DecodeVideoBothWays(const std::string& input, std::vector<Row>* ours,
                         std::vector<Row>* reference) {
    int status = -1;
    *ours = ParseFrameMD5(Tool("--quiet --streams v --framemd5 - '" + input + "'", &status));
    ASSERT_EQ(status, 0) << LastStderr();
    *reference = FfmpegFrameMD5(input);
}

// h264 with B-frames, 2 s at 25 fps.
// ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2
//        -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p tool-h264.mkv
std::string H264Input() {
    return MakeMedia("tool-h264.mkv",
                     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                     "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p");
}

// The same with an aac track.
// ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i sine=duration=2
//        -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a aac tool-h264-aac.mkv
std::string H264AacInput() {
    return MakeMedia("tool-h264-aac.mkv",
                     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                     "-f lavfi -i sine=duration=2 -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p "
                     "-c:a aac");
}

TEST(YorunaDecode, FrameMD5MatchesFfmpegAndCoversTheTimeline) {
    const std::string input = H264Input();
    ASSERT_FALSE(input.empty());
    std::vector<Row> ours, reference;
    ASSERT_NO_FATAL_FAILURE(DecodeVideoBothWays(input, &ours, &reference));
    ASSERT_EQ(reference.size(), 50u);
    EXPECT_EQ(Collapsed(ours), Collapsed(reference));
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.front().start, 0);
    for (size_t i = 1; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].start, ours[i - 1].start + ours[i - 1].duration) << "row " << i;
    }
    EXPECT_EQ(ours.back().start + ours.back().duration, 2000000);
}

// The same video as a raw elementary stream: no timestamps, no duration.
// ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2
//        -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -f h264 tool-raw.h264
std::string RawH264Input() {
    return MakeMedia("tool-raw.h264",
                     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                     "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -f h264");
}

TEST(YorunaDecode, RawStreamGivesFfmpegsPicturesOnAnIncreasingTimeline) {
    const std::string input = RawH264Input();
    ASSERT_FALSE(input.empty());
    std::vector<Row> ours, reference;
    ASSERT_NO_FATAL_FAILURE(DecodeVideoBothWays(input, &ours, &reference));
    ASSERT_EQ(reference.size(), 50u);
    // Every picture, the last one too: it lasts the step between the pictures before it.
    EXPECT_EQ(Collapsed(ours), Collapsed(reference));
    ASSERT_EQ(ours.size(), 50u);
    // The derived decode times moved back by the codec's reorder delay: one picture every 40 ms
    // from 0 to 2 s.
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].start, static_cast<long long>(i) * 40000) << "row " << i;
        EXPECT_EQ(ours[i].duration, 40000) << "row " << i;
    }
}

TEST(YorunaDecode, DecodesVideoAndAudioStreams) {
    const std::string input = H264AacInput();
    int status = -1;
    Tool("'" + input + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(LastStderr().find("stream 0 (video h264): 50 items, 0.000 s to "), std::string::npos)
        << LastStderr();
    EXPECT_NE(LastStderr().find("stream 1 (audio aac): "), std::string::npos) << LastStderr();
    EXPECT_EQ(LastStderr().find("skipped"), std::string::npos) << LastStderr();
}

TEST(YorunaDecode, SeekAndUntil) {
    const std::string input = H264Input();
    int status = -1;
    const std::string out =
        Tool("--quiet --streams v:0 --seek 1.02 --until 1.5 --framemd5 - '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    EXPECT_NE(LastStderr().find("seek 0: ok\n"), std::string::npos) << LastStderr();
    const std::vector<Row> rows = ParseFrameMD5(out);
    ASSERT_FALSE(rows.empty());
    // The picture covering the target keeps its own time; the part before the target is its
    // start offset.
    EXPECT_EQ(rows.front().start, 1000000);
    EXPECT_GE(rows.back().start + rows.back().duration, 1500000);
    EXPECT_LT(rows.back().start, 1500000);

    // The first picture after the seek is the one ffmpeg decodes for 1.00 s.
    const std::vector<Row> reference = FfmpegFrameMD5(input);
    ASSERT_GT(reference.size(), 25u);
    EXPECT_EQ(rows.front().hash, reference[25].hash);
}

// A seek before the start is a seek to the start, as the stream's seek takes it: a user typing
// --seek -1 gets the whole input, video and audio, with good verdicts.
TEST(YorunaDecode, NegativeSeekIsASeekToTheStart) {
    const std::string input = H264AacInput();
    int status = -1;
    const std::string full = Tool("--quiet --framemd5 - '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    ASSERT_FALSE(ParseFrameMD5(full).empty());
    for (const char* seek : {"--seek -1", "--seek=-0.5", "--seek -1e12"}) {
        SCOPED_TRACE(seek);
        const std::string out =
            Tool(std::string("--quiet ") + seek + " --framemd5 - '" + input + "'", &status);
        ASSERT_EQ(status, 0) << LastStderr();
        EXPECT_NE(LastStderr().find("seek 0: ok\n"), std::string::npos) << LastStderr();
        EXPECT_NE(LastStderr().find("seek 1: ok\n"), std::string::npos) << LastStderr();
        EXPECT_EQ(out, full);
    }
}

// One line per registration in registration order: media, tab, codec, tab, implementation.
TEST(YorunaDecode, ListCodecs) {
    int status = -1;
    const std::string out = Tool("--list-codecs", &status);
    EXPECT_EQ(status, 0) << LastStderr();
    std::string expected;
    for (const auto& entry : Yoruna::Conf::GetFFVideoCodecsMap()) {
        expected += "video\t" + entry.second + "\t" +
                    Yoruna::Conf::IFormatCodec::DECODER_FFMPEG_IMPL + "\n";
    }
    for (const auto& entry : Yoruna::Conf::GetFFAudioCodecsMap()) {
        expected += "audio\t" + entry.second + "\t" +
                    Yoruna::Conf::IFormatCodec::DECODER_FFMPEG_IMPL + "\n";
    }
    for (const auto& entry : Yoruna::Conf::GetFFSubtitleCodecsMap()) {
        expected += "subtitle\t" + entry.second + "\t" +
                    Yoruna::Conf::IFormatCodec::DECODER_FFMPEG_IMPL + "\n";
    }
    EXPECT_EQ(out, expected);
}

// -v sets glog's verbosity of the host process, which the plug-in's traces follow; glog is set up
// before the plug-in's first trace (the tool loads it at run time).
TEST(YorunaDecode, VerbosityReachesThePlugin) {
    const std::string input = H264Input();
    for (const char* level : {"0", "41"}) {
        int status = -1;
        Tool(std::string("--quiet --until 0.1 -v ") + level + " '" + input + "'", &status);
        ASSERT_EQ(status, 0) << LastStderr();
        const bool traced =
            LastStderr().find("] Decoded data: Time=40000 Duration=40000\n") != std::string::npos;
        EXPECT_EQ(traced, std::string(level) == "41") << level << ": " << LastStderr();
        EXPECT_EQ(LastStderr().find("before InitGoogleLogging"), std::string::npos) << LastStderr();
    }
}

// Raw bgr24 video, which y4m cannot carry.
// ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v rawvideo -pix_fmt bgr24
//        tool-bgr24.avi
std::string Bgr24Input() {
    return MakeMedia("tool-bgr24.avi",
                     "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v rawvideo "
                     "-pix_fmt bgr24");
}

// The same file claiming 7 bits per pixel: libavcodec's rawvideo decoder refuses to open.
std::string UnopenableInput() {
    std::ifstream in(Bgr24Input(), std::ios::binary);
    std::string data(std::istreambuf_iterator<char>(in), {});
    // biBitCount of the BITMAPINFOHEADER: 8 bytes of chunk header, then 14 bytes into it.
    const size_t strf = data.find("strf");
    if (strf == std::string::npos || strf + 8 + 16 > data.size()) {
        ADD_FAILURE() << "no strf chunk";
        return std::string();
    }
    data[strf + 8 + 14] = 7;
    data[strf + 8 + 15] = 0;
    return Yoruna::Test::WriteFile("tool-bad-bpp.avi", data);
}

// An mp4 whose h264 decoder configuration (the avcC box) is zeroed: every packet fails to decode.
// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -g 25
//        tool-avcc.mp4, then the avcC payload set to zero bytes
std::string ZeroedAvcCInput() {
    const std::string whole = MakeMedia(
        "tool-avcc.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -g 25");
    std::ifstream in(whole, std::ios::binary);
    std::string data(std::istreambuf_iterator<char>(in), {});
    const size_t box = data.find("avcC");
    if (box == std::string::npos || box < 4) {
        ADD_FAILURE() << "no avcC box";
        return std::string();
    }
    const size_t size = (static_cast<unsigned char>(data[box - 4]) << 24) |
                        (static_cast<unsigned char>(data[box - 3]) << 16) |
                        (static_cast<unsigned char>(data[box - 2]) << 8) |
                        static_cast<unsigned char>(data[box - 1]);
    if (size < 8 || box - 4 + size > data.size()) {
        ADD_FAILURE() << "bad avcC size " << size;
        return std::string();
    }
    std::fill(data.begin() + box + 4, data.begin() + (box - 4 + size), '\0');
    return Yoruna::Test::WriteFile("tool-avcc-zeroed.mp4", data);
}

int LineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Exit statuses; a usage error or an unreadable input says so in one line, a failure of the
// plug-in gives its diagnostic, and a damaged input never crashes or hangs the tool.
TEST(YorunaDecode, ExitStatuses) {
    const std::string good = H264Input();
    const std::string bgr = Bgr24Input();
    const std::string unopenable = UnopenableInput();
    ASSERT_FALSE(unopenable.empty());
    const std::string text = Yoruna::Test::WriteFile("tool-not-media.txt", "just some words\n");
    const std::string half = MediaDir() + "/tool-half.mkv";
    std::filesystem::copy_file(good, half, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(half, std::filesystem::file_size(good) / 2);
    const std::string g = " '" + good + "'";
    struct Case {
        const char* what;
        std::string args;
        int status;
    } cases[] = {
        {"missing file", "/nonexistent/input.mkv", 2},
        {"non-media file", "'" + text + "'", 2},
        {"file cut in half", "--framemd5 /dev/null '" + half + "'", 0},
        {"no input", "", 2},
        {"two inputs", g + g, 2},
        {"unknown option", "--bogus" + g, 2},
        {"misspelt option", "--frame-md5 /dev/null" + g, 2},
        {"option given twice", "--seek 1 --seek 0.5" + g, 2},
        {"output given twice", "--report /dev/null --report /dev/null" + g, 2},
        {"bad seek time", "--seek abc" + g, 2},
        {"seek time beyond 64-bit microseconds", "--seek 1e13" + g, 2},
        {"negative until", "--until -1" + g, 2},
        {"seek time before 64-bit microseconds", "--seek -1e13" + g, 2},
        {"seek time not a number", "--seek nan" + g, 2},
        {"until not a number", "--until nan" + g, 2},
        {"missing value", g + " --seek", 2},
        {"empty value", "--framemd5 ''" + g, 2},
        {"empty video output", "--video-out ''" + g, 2},
        {"empty report", "--report ''" + g, 2},
        {"empty plug-in path", "--plugin ''" + g, 2},
        {"bad verbosity", "-v high" + g, 2},
        {"unknown subtitle charset", "--sub-charset NO-SUCH-CHARSET" + g, 2},
        {"empty subtitle charset", "--sub-charset ''" + g, 2},
        {"verbosity out of range", "-v 1001" + g, 2},
        {"seven-digit ordinal", "--streams v:1234567" + g, 2},
        {"unloadable plug-in", "--plugin /nonexistent/Decoders.ff.so" + g, 2},
        {"empty selector", "--streams v," + g, 2},
        {"unknown media", "--streams x" + g, 2},
        {"signed ordinal", "--streams v:+0" + g, 2},
        {"missing ordinal", "--streams v:" + g, 2},
        {"absent media", "--streams a" + g, 2},
        {"absent ordinal", "--streams v:1" + g, 2},
        {"two outputs on stdout", "--framemd5 - --report -" + g, 2},
        {"y4m cannot carry bgr24", "--video-out /dev/null '" + bgr + "'", 2},
        {"unwritable output", "--report /nonexistent/report.json" + g, 2},
        {"decoder cannot open", "'" + unopenable + "'", 1},
        {"nothing decodes", "'" + ZeroedAvcCInput() + "'", 1},
        {"subtitles of an unknown kind", "--subs-out subs.txt" + g, 2},
        {"empty subtitle output", "--subs-out ''" + g, 2},
        {"empty picture folder", "--subs-png ''" + g, 2},
        {"no subtitle stream for --subs-out", "--subs-out /dev/null.srt" + g, 2},
        {"no subtitle stream for --subs-png", "--subs-png /nonexistent/pictures" + g, 2},
    };
    for (const Case& c : cases) {
        int status = -1;
        Tool("--quiet " + c.args, &status);
        const std::string err = LastStderr();
        EXPECT_EQ(status, c.status) << c.what << ": " << err;
        if (c.status == 2) {
            EXPECT_EQ(LineCount(err), 1) << c.what << ": " << err;
            EXPECT_EQ(err.rfind("yoruna-decode: ", 0), 0u) << c.what << ": " << err;
        }
    }
}

// A failure of the plug-in is reported with the exception's diagnostic text (description, throw
// location, call stack), and the tool exits normally: the exception is done with before the
// module that threw it is unloaded.
TEST(YorunaDecode, PluginFailureGivesTheDiagnostic) {
    const std::string input = UnopenableInput();
    ASSERT_FALSE(input.empty());
    int status = -1;
    Tool("--quiet '" + input + "'", &status);
    const std::string err = LastStderr();
    ASSERT_EQ(status, 1) << err;
    EXPECT_NE(err.find("Can't open decoder for stream specified."), std::string::npos) << err;
    EXPECT_NE(err.find("Proc/Codecs/CodecBase/StreamDecoderBaseImpl.h("), std::string::npos) << err;
    EXPECT_NE(err.find("Throw in function"), std::string::npos) << err;
    EXPECT_NE(err.find("CreateDecoderVideoFF"), std::string::npos) << err;
}

// The first 3000 bytes of an MPEG-TS: the audio stream's description has no sample rate, so its
// decoder cannot be made. That stream is named and skipped, the video is decoded all the same,
// and the run ends with status 1.
// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1
//        -c:v libx264 -c:a aac tool-ts-aac.ts, then its first 3000 bytes
TEST(YorunaDecode, StreamThatCannotBeDecodedLeavesTheOthers) {
    const std::string whole =
        MakeMedia("tool-ts-aac.ts",
                  "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -f lavfi -i "
                  "sine=duration=1 -c:v libx264 -c:a aac");
    ASSERT_FALSE(whole.empty());
    const std::string input =
        Yoruna::Test::WriteFile("tool-ts-aac-head.ts", ReadText(whole).substr(0, 3000));
    int status = -1;
    const std::string out = Tool("--quiet --framemd5 - '" + input + "'", &status);
    const std::string err = LastStderr();
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(err.rfind("yoruna-decode: stream 1 (audio aac): cannot be decoded, skipped: Can't "
                        "open decoder for stream specified.\n",
                        0),
              0u)
        << err;
    const std::vector<Row> rows = ParseFrameMD5(out);
    ASSERT_FALSE(rows.empty()) << err;
    EXPECT_EQ(rows.front().stream, 0);
    EXPECT_EQ(out.find("#media_type 1"), std::string::npos);
}

// Option errors are found before any output file is created or anything is decoded.
TEST(YorunaDecode, UsageErrorsComeBeforeAnyOutput) {
    const std::string good = H264Input();
    const std::string bgr = Bgr24Input();
    const std::string report = MediaDir() + "/tool-early-report-" + std::to_string(getpid());
    const std::string md5 = MediaDir() + "/tool-early-md5-" + std::to_string(getpid());
    struct Case {
        const char* what;
        std::string args;
    } cases[] = {
        {"absent stream",
         "--streams a --report '" + report + "' --framemd5 '" + md5 + "' '" + good + "'"},
        {"y4m cannot carry",
         "--video-out /dev/null --report '" + report + "' --framemd5 '" + md5 + "' '" + bgr + "'"},
        {"unreadable input", "--report '" + report + "' --framemd5 '" + md5 + "' /nonexistent"},
        {"no audio for --audio-out",
         "--audio-out /dev/null --report '" + report + "' --framemd5 '" + md5 + "' '" + good + "'"},
    };
    for (const Case& c : cases) {
        int status = -1;
        Tool("--quiet " + c.args, &status);
        EXPECT_EQ(status, 2) << c.what << ": " << LastStderr();
        EXPECT_FALSE(std::filesystem::exists(report)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(md5)) << c.what;
    }
}

// The seek verdicts go to stderr, also under --quiet, so stdout carries checksums, video or JSON
// alone.
TEST(YorunaDecode, SeekVerdictsKeepStdoutOutputsWhole) {
    const std::string input = H264Input();
    struct Case {
        const char* option;
        const char* begins;  // what stdout starts with
    } cases[] = {
        {"--framemd5 -", "#format: frame checksums\n#version: 2\n#hash: MD5\n"},
        {"--video-out -", "YUV4MPEG2 "},
        {"--report -", "{"},
    };
    for (const Case& c : cases) {
        for (const char* quiet : {"--quiet ", ""}) {
            int status = -1;
            const std::string out =
                Tool(std::string(quiet) + "--seek 1 " + c.option + " '" + input + "'", &status);
            ASSERT_EQ(status, 0) << LastStderr();
            EXPECT_EQ(out.rfind(c.begins, 0), 0u) << c.option << ": " << out.substr(0, 80);
            EXPECT_EQ(out.find("seek 0:"), std::string::npos) << c.option;
            EXPECT_NE(LastStderr().find("seek 0: ok\n"), std::string::npos)
                << c.option << " " << quiet << ": " << LastStderr();
        }
    }
}

// A stream whose position already reaches the limit delivers nothing.
TEST(YorunaDecode, UntilAtOrBeforeThePositionDeliversNothing) {
    const std::string input = H264Input();
    struct Case {
        const char* what;
        std::string args;
    } cases[] = {
        {"until 0", "--until 0"},
        {"until before the seek target", "--seek 1 --until 0.5"},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string out =
            Tool("--quiet " + c.args + " --framemd5 - '" + input + "'", &status);
        ASSERT_EQ(status, 0) << c.what << ": " << LastStderr();
        EXPECT_TRUE(ParseFrameMD5(out).empty()) << c.what << ": " << out;
        EXPECT_NE(out.find("#stream#, dts,        pts, duration,     size, hash\n"),
                  std::string::npos)
            << c.what;
    }
}

// The report is valid JSON whatever the input's name holds (quotes, backslashes, bytes that are
// not UTF-8), with every field a reader needs.
TEST(YorunaDecode, ReportIsValidJson) {
    const std::string input = H264Input();
    const std::string odd = MediaDir() + "/tool-\"odd\\name\xff\xfe.mkv";
    std::filesystem::copy_file(input, odd, std::filesystem::copy_options::overwrite_existing);
    const std::string report = MediaDir() + "/tool-report-" + std::to_string(getpid()) + ".json";
    int status = -1;
    Tool("--quiet --seek 0.5 --report '" + report + "' '" + odd + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    RunCommand("python3 -m json.tool '" + report + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << Yoruna::Test::RunCommand("cat '" + report + "'");
    const std::string fields = RunCommand(
        "python3 -c 'import json,sys; r=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
        "s=r[\"streams\"][0]; st=s[\"statistics\"][\"GetStatistic\"]; "
        "print(s[\"media\"], s[\"items\"], s[\"seek\"], s[\"format\"][\"Width\"], "
        "s[\"first_start\"], s[\"last_end\"], st[\"Count\"], \"Impl ID\" in st, "
        "s[\"speed\"] > 0, r[\"input\"].endswith(\"\\ufffd\\ufffd.mkv\"))' '" +
            report + "'",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fields, "video 38 ok 320 480000 2000000 38 True True True\n");
}

// A stream that had packets but delivered nothing is a failure that names the stream, its packets
// and what FFmpeg said; --until before anything and a seek to the end are not.
TEST(YorunaDecode, StreamThatDecodesNothingIsNamed) {
    const std::string input = ZeroedAvcCInput();
    ASSERT_FALSE(input.empty());
    for (const char* quiet : {"--quiet ", ""}) {
        int status = -1;
        Tool(std::string(quiet) + "--report /dev/null '" + input + "'", &status);
        const std::string err = LastStderr();
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("yoruna-decode: stream 0 (video h264): 50 packets, nothing decoded; "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(" decode error messages, the last: "), std::string::npos) << err;
    }
    for (const char* args : {"--until 0", "--seek 2"}) {
        int status = -1;
        Tool(std::string("--quiet ") + args + " '" + input + "'", &status);
        EXPECT_EQ(status, 0) << args << ": " << LastStderr();
    }
}

// YUV4MPEG2 states the field order as FFmpeg's own y4m writer does.
TEST(YorunaDecode, VideoOutStatesTheFieldOrder) {
    struct Case {
        const char* name;
        const char* x264;
        const char* tag;
    } cases[] = {
        {"progressive", "", "Ip"},
        {"tff", " -flags +ildct+ilme", "It"},
        {"bff", " -flags +ildct+ilme", "Ib"},
    };
    // The I token of a y4m header line.
    auto interlace = [](const std::string& y4m) {
        const std::string header = y4m.substr(0, y4m.find('\n'));
        const size_t at = header.find(" I");
        return at == std::string::npos ? std::string() : header.substr(at + 1, 2);
    };
    for (const Case& c : cases) {
        // ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=0.4 -vf setfield=tff
        //        -c:v libx264 -flags +ildct+ilme tool-fields-tff.mkv
        const std::string input =
            MakeMedia(std::string("tool-fields-") + c.name + ".mkv",
                      std::string("-f lavfi -i testsrc2=size=160x120:rate=25:duration=0.4 "
                                  "-vf setfield=") +
                          (c.name[0] == 'p' ? "prog" : c.name) + " -c:v libx264" + c.x264);
        ASSERT_FALSE(input.empty());
        int status = -1;
        const std::string ours = Tool("--quiet --video-out - '" + input + "'", &status);
        ASSERT_EQ(status, 0) << LastStderr();
        const std::string theirs = RunCommand("ffmpeg -nostdin -v error -i '" + input +
                                              "' -f yuv4mpegpipe - 2>/dev/null | head -c 200");
        EXPECT_EQ(interlace(ours), c.tag) << c.name;
        EXPECT_EQ(interlace(theirs), c.tag) << c.name;
    }
}

// The rotation that a display matrix asks for is in the report and the summary; the pictures stay
// as coded.
TEST(YorunaDecode, RotationReachesReportAndSummary) {
    // ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v mpeg4 tool-plain.mp4
    // ffmpeg -i tool-plain.mp4 -c copy -metadata:s:v:0 rotate=90 tool-rotated.mp4
    // (FFmpeg 5.1 writes that tag as a turn of 90 degrees counterclockwise: 270 clockwise.)
    const std::string plain = MakeMedia(
        "tool-plain.mp4", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v mpeg4");
    const std::string rotated =
        MakeMedia("tool-rotated.mp4", "-i '" + plain + "' -c copy -metadata:s:v:0 rotate=90");
    struct Case {
        std::string input;
        const char* rotation;  // in the report
        const char* summary;   // in the summary line; null: none
    } cases[] = {
        {plain, "null", nullptr},
        {rotated, "270", ", shown turned 270 degrees clockwise"},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string json = Tool("--report - '" + c.input + "'", &status);
        ASSERT_EQ(status, 0) << LastStderr();
        const nlohmann::json report = nlohmann::json::parse(json);
        EXPECT_EQ(report["streams"][0]["rotation"].dump(), c.rotation) << c.input;
        EXPECT_EQ(report["streams"][0]["format"]["Width"], 64);
        EXPECT_EQ(LastStderr().find("shown turned") != std::string::npos, c.summary != nullptr);
        if (c.summary != nullptr) {
            EXPECT_NE(LastStderr().find(c.summary), std::string::npos) << LastStderr();
        }
    }
}

// A still image and a stream whose stated end falls short of its last picture deliver every
// picture FFmpeg decodes (each one once, without the frame-rate conversion of its framemd5), and
// the stream ends with the last one.
TEST(YorunaDecode, StillImagesAndShortStatedEndsKeepTheirLastPicture) {
    struct Case {
        const char* name;
        const char* args;
        long long end;
        bool yuv420p;  // FFmpeg's checksums are comparable: the tool keeps the picture's format
    } cases[] = {
        // ffmpeg -f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1 tool-still.png (and .jpg, .bmp)
        {"tool-still.png", "-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1", 40000, false},
        {"tool-still.jpg", "-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1", 40000, false},
        {"tool-still.bmp", "-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1", 40000, false},
        // A one-frame GIF states its picture's 100 ms.
        {"tool-still.gif", "-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1", 100000, false},
        // 2 s at 25 fps, then 2 s at 30 fps: Matroska states the last picture's start.
        // ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2
        //        -f lavfi -i testsrc2=size=160x120:rate=30:duration=2
        //        -filter_complex '[0:v][1:v]concat=n=2:v=1[v]' -map '[v]' -c:v libx264
        //        -fps_mode vfr tool-vfr.mkv
        {"tool-vfr.mkv",
         "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
         "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 "
         "-filter_complex '[0:v][1:v]concat=n=2:v=1[v]' -map '[v]' -c:v libx264 -fps_mode vfr",
         4001000, true},
    };
    for (const Case& c : cases) {
        const std::string input = MakeMedia(c.name, c.args);
        ASSERT_FALSE(input.empty());
        int status = -1;
        const std::vector<Row> ours =
            ParseFrameMD5(Tool("--quiet --streams v --framemd5 - '" + input + "'", &status));
        ASSERT_EQ(status, 0) << LastStderr();
        const std::vector<Row> reference =
            ParseFrameMD5(RunCommand("ffmpeg -nostdin -v error -i '" + input +
                                     "' -map 0:v -fps_mode passthrough -pix_fmt yuv420p "
                                     "-f framemd5 -"));
        ASSERT_FALSE(ours.empty()) << c.name;
        if (c.yuv420p) {
            EXPECT_EQ(Collapsed(ours), Collapsed(reference)) << c.name;
        } else {
            EXPECT_EQ(Collapsed(ours).size(), Collapsed(reference).size()) << c.name;
        }
        EXPECT_EQ(ours.front().start, 0) << c.name;
        EXPECT_EQ(ours.back().start + ours.back().duration, c.end) << c.name;
    }
}

TEST(YorunaDecode, VideoOutAndReport) {
    const std::string input = H264Input();
    const std::string y4m = MediaDir() + "/tool-out.y4m";
    const std::string report = MediaDir() + "/tool-report.json";
    int status = -1;
    Tool("--quiet --video-out '" + y4m + "' --report '" + report + "' '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    std::ifstream video(y4m, std::ios::binary);
    std::string header;
    std::getline(video, header);
    EXPECT_EQ(header.rfind("YUV4MPEG2 W320 H240 F25:1", 0), 0u) << header;
    // 50 pictures of 320x240 yuv420p, each behind a "FRAME\n" line.
    EXPECT_EQ(std::filesystem::file_size(y4m), header.size() + 1 + 50 * (6 + 320 * 240 * 3 / 2));
    std::ifstream in(report);
    const std::string json(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(json.find("\"items\": 50"), std::string::npos) << json;
    EXPECT_NE(json.find("\"last_end\": 2000000"), std::string::npos) << json;
}

}  // namespace

namespace {

// --version names the tool and the FFmpeg libraries it runs on; --help lists every option in
// its group, groups in a fixed order, with examples.
TEST(YorunaDecode, VersionAndHelp) {
    int status = -1;
    const std::string version = Tool("--version", &status);
    EXPECT_EQ(status, 0) << LastStderr();
    EXPECT_EQ(version.rfind("yoruna-decode ", 0), 0u) << version;
    const unsigned v = avcodec_version();
    const std::string avcodec = "\nlibavcodec " + std::to_string(AV_VERSION_MAJOR(v)) + "." +
                                std::to_string(AV_VERSION_MINOR(v)) + "." +
                                std::to_string(AV_VERSION_MICRO(v)) + "\n";
    EXPECT_NE(version.find(avcodec), std::string::npos) << version;
    for (const char* library : {"libavformat ", "libavutil ", "libswscale ", "libswresample "}) {
        EXPECT_NE(version.find(std::string("\n") + library), std::string::npos) << version;
    }

    const std::string help = Tool("--help", &status);
    EXPECT_EQ(status, 0) << LastStderr();
    size_t at = 0;
    for (const char* line : {"usage: yoruna-decode [OPTIONS] INPUT\n",
                             "\nInput:\n",
                             "  INPUT ",
                             "  --plugin PATH ",
                             "\nSelection:\n",
                             "  --streams LIST ",
                             "  --seek SECONDS ",
                             "  --until SECONDS ",
                             "\nOutputs:\n",
                             "  --framemd5 FILE ",
                             "  --video-out FILE ",
                             "  --report FILE ",
                             "\nDiagnostics:\n",
                             "  --list-codecs ",
                             "  --quiet ",
                             "  -v N ",
                             "  -h,--help ",
                             "  --version ",
                             "\nExamples:\n",
                             "  yoruna-decode --",
                             "\nExit status: "}) {
        const size_t found = help.find(line, at);
        EXPECT_NE(found, std::string::npos) << "'" << line << "' in order in:\n" << help;
        at = found == std::string::npos ? at : found;
    }
}

using Json = nlohmann::json;

// The README's table of report fields: field (`streams[].index` for a stream's) to the JSON
// types it may have.
std::map<std::string, std::vector<std::string>> DocumentedReportFields() {
    std::ifstream in(std::string(YORUNA_SOURCE_DIR) + "/README.md");
    std::map<std::string, std::vector<std::string>> fields;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## The report";
            continue;
        }
        // | `name` | type or type | meaning |
        if (!inSection || line.rfind("| `", 0) != 0) {
            continue;
        }
        const size_t nameEnd = line.find('`', 3);
        const size_t typeStart = line.find('|', nameEnd) + 1;
        const size_t typeEnd = line.find('|', typeStart);
        std::istringstream types(line.substr(typeStart, typeEnd - typeStart));
        std::vector<std::string>& allowed = fields[line.substr(3, nameEnd - 3)];
        for (std::string word; types >> word;) {
            if (word != "or") {
                allowed.push_back(word);
            }
        }
    }
    return fields;
}

bool HasType(const Json& value, const std::vector<std::string>& types) {
    for (const std::string& type : types) {
        if ((type == "null" && value.is_null()) || (type == "string" && value.is_string()) ||
            (type == "integer" && value.is_number_integer()) ||
            (type == "number" && value.is_number()) || (type == "object" && value.is_object()) ||
            (type == "array" && value.is_array()) || (type == "boolean" && value.is_boolean())) {
            return true;
        }
    }
    return false;
}

// Every field of `object` is documented with its type, and every documented field of that level
// is there.
void ExpectDocumented(const Json& object, const std::string& prefix,
                      const std::map<std::string, std::vector<std::string>>& fields,
                      const std::string& run) {
    for (const auto& item : object.items()) {
        const auto field = fields.find(prefix + item.key());
        if (field == fields.end()) {
            ADD_FAILURE() << run << ": field " << prefix << item.key() << " is not in the README";
            continue;
        }
        EXPECT_TRUE(HasType(item.value(), field->second))
            << run << ": " << field->first << " = " << item.value().dump();
    }
    for (const auto& field : fields) {
        const std::string name = field.first;
        if (name.rfind(prefix, 0) == 0 && name.find('.', prefix.size()) == std::string::npos &&
            name.find("[]", prefix.size()) == std::string::npos) {
            EXPECT_TRUE(object.contains(name.substr(prefix.size()))) << run << ": no " << name;
        }
    }
}

// The report, read with a JSON library, holds exactly the README's fields with their types, also
// for a stream that delivers nothing (null times) and with and without a seek.
TEST(YorunaDecode, ReportHasTheReadmesFields) {
    const auto fields = DocumentedReportFields();
    ASSERT_TRUE(fields.count("input") && fields.count("streams[].index")) << "no table in README";
    const std::string input = H264AacInput();
    const std::string report = MediaDir() + "/tool-fields-" + std::to_string(getpid()) + ".json";
    for (const char* args : {"--seek 0.5", "--until 0", ""}) {
        int status = -1;
        Tool(std::string("--quiet ") + args + " --report '" + report + "' '" + input + "'",
             &status);
        ASSERT_EQ(status, 0) << args << ": " << LastStderr();
        std::ifstream in(report);
        const Json json = Json::parse(in);
        ExpectDocumented(json, "", fields, args);
        ASSERT_TRUE(json["streams"].is_array() && !json["streams"].empty()) << json.dump();
        for (const Json& stream : json["streams"]) {
            ExpectDocumented(stream, "streams[].", fields, args);
        }
    }
}

struct WavCase {
    const char* name;
    const char* file;
    const char* ffmpegArgs;
    const char* codec;  // of the WAV
    int channels;
    const char* layout;
    int rate;
    int bytesPerSample;  // of one channel
    // An input made first (ffmpeg <sourceArgs> <sourceFile>), which ffmpegArgs name as SOURCE.
    const char* sourceFile = nullptr;
    const char* sourceArgs = nullptr;
};

// ffmpeg <args> <file> for each input.
const WavCase kWavCases[] = {
    {"AacMp4", "tool-aac.mp4", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac", "pcm_f32le", 1,
     "mono", 44100, 4},
    // Matroska puts the first opus frame at 7 ms: the WAV starts with 7 ms of silence.
    {"OpusMkv", "tool-opus.mkv",
     "-f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':d=1:s=48000 -c:a libopus",
     "pcm_f32le", 2, "stereo", 48000, 4},
    // More than two channels: WAVE_FORMAT_EXTENSIBLE with the channel mask.
    {"Ac3FivePointOne", "tool-ac3.ac3",
     "-f lavfi -i aevalsrc='0.3*sin(300*2*PI*t)|0.3*sin(400*2*PI*t)|0.3*sin(500*2*PI*t)|"
     "0.1*sin(60*2*PI*t)|0.3*sin(700*2*PI*t)|0.3*sin(800*2*PI*t)':d=1:s=48000 "
     "-channel_layout 5.1 -c:a ac3",
     "pcm_f32le", 6, "5.1(side)", 48000, 4},
    // Seven channels that Matroska names no layout for: the decoder names 6.1, and every channel
    // keeps its samples.
    {"SevenChannelsWithoutLayout", "tool-pcm-7ch.mkv",
     "-f lavfi -i aevalsrc='0.2*sin(300*2*PI*t)|0.2*sin(400*2*PI*t)|0.2*sin(500*2*PI*t)|"
     "0.2*sin(600*2*PI*t)|0.2*sin(700*2*PI*t)|0.2*sin(800*2*PI*t)|0.2*sin(900*2*PI*t)':d=1:s=48000 "
     "-c:a pcm_s16le",
     "pcm_s16le", 7, "6.1", 48000, 2},
    // Cut with -c copy 0.7 s into an MP4: the edit list marks the first 0.72 s of aac for
    // skipping, which libavcodec discards; the audio starts at 0 all the same.
    {"AacEditListFarIntoTheAudio", "tool-aac-cut.mov", "-ss 0.7 -i SOURCE -c copy", "pcm_f32le", 1,
     "mono", 44100, 4, "tool-aac-whole.mp4",
     "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -f lavfi -i sine=duration=2 -c:v libx264 "
     "-g 25 -c:a aac"},
    // 16-bit mono is plain WAVE, which has no channel mask: FFmpeg reads its layout as unknown.
    {"FlacS16", "tool-flac.flac", "-f lavfi -i sine=frequency=440:duration=1 -c:a flac",
     "pcm_s16le", 1, "unknown", 44100, 2},
};

class AudioOut : public ::testing::TestWithParam<WavCase> {};

TEST_P(AudioOut, WavHoldsFfmpegsSamplesAfterTheFiller) {
    const WavCase& c = GetParam();
    std::string args = c.ffmpegArgs;
    if (c.sourceFile != nullptr) {
        const std::string source = MakeMedia(c.sourceFile, c.sourceArgs);
        ASSERT_FALSE(source.empty());
        args.replace(args.find("SOURCE"), 6, "'" + source + "'");
    }
    const std::string input = MakeMedia(c.file, args);
    ASSERT_FALSE(input.empty());
    const std::string wav =
        MediaDir() + "/tool-out-" + c.name + "-" + std::to_string(getpid()) + ".wav";
    int status = -1;
    Tool("--quiet --audio-out '" + wav + "' '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();

    const std::string probe = RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,channels,channel_layout,sample_rate "
        "-of default=nw=1 '" +
        wav + "'");
    EXPECT_EQ(probe, std::string("codec_name=") + c.codec + "\nsample_rate=" +
                         std::to_string(c.rate) + "\nchannels=" + std::to_string(c.channels) +
                         "\nchannel_layout=" + c.layout + "\n");

    // The WAV's samples, and FFmpeg's decode of the input, both as raw interleaved samples.
    const std::string raw = std::string(c.codec).substr(4);
    const std::string ours =
        RunCommand("ffmpeg -nostdin -v error -i '" + wav + "' -f " + raw + " -c:a copy -");
    const std::string reference =
        RunCommand("ffmpeg -nostdin -v error -i '" + input + "' -map 0:a:0 -f " + raw + " -");
    const size_t frame = static_cast<size_t>(c.bytesPerSample) * c.channels;
    const size_t lead =
        static_cast<size_t>(av_rescale(Yoruna::Test::FirstAudioFrameTime(input), c.rate, 1000000)) *
        frame;
    ASSERT_GT(ours.size(), lead);
    EXPECT_EQ(ours.substr(0, lead), std::string(lead, '\0'));
    const size_t common = std::min(ours.size() - lead, reference.size());
    EXPECT_GT(common, reference.size() * 9 / 10);
    EXPECT_TRUE(ours.compare(lead, common, reference, 0, common) == 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, AudioOut, ::testing::ValuesIn(kWavCases),
                         [](const ::testing::TestParamInfo<WavCase>& info) {
                             return std::string(info.param.name);
                         });

// Audio rows follow `ffmpeg -f framemd5` with the blocks' interleaved PCM codec: the header names
// the audio's codec, rate and layout, each row hashes a block's samples (the blocks are FFmpeg's
// frames here), and audio and video rows interleave in delivery order.
TEST(YorunaDecode, AudioRowsHashTheSamplesAsFfmpegDoes) {
    const std::string input = H264AacInput();
    int status = -1;
    const std::string out = Tool("--quiet --framemd5 - '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    for (const char* line :
         {"#tb 1: 1/44100\n", "#media_type 1: audio\n", "#codec_id 1: pcm_f32le\n",
          "#sample_rate 1: 44100\n", "#channel_layout_name 1: mono\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out.substr(0, 400);
    }
    const std::vector<Row> rows = ParseFrameMD5(out);
    std::vector<Row> audio;
    size_t firstAudio = rows.size();
    size_t lastVideo = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].stream == 1) {
            audio.push_back(rows[i]);
            firstAudio = std::min(firstAudio, i);
        } else {
            lastVideo = i;
        }
    }
    EXPECT_LT(firstAudio, lastVideo);

    const std::vector<Row> reference = ParseFrameMD5(RunCommand(
        "ffmpeg -nostdin -v error -i '" + input + "' -map 0:a:0 -c:a pcm_f32le -f framemd5 -"));
    ASSERT_GT(audio.size(), 10u);
    // The last block is cut where the stream ends. Times count samples, as ffmpeg's do; ffmpeg's
    // own starts are Matroska's millisecond times, so only the durations compare.
    for (size_t i = 0; i + 1 < audio.size() && i < reference.size(); ++i) {
        EXPECT_EQ(audio[i].hash, reference[i].hash) << "block " << i;
        EXPECT_EQ(audio[i].duration, reference[i].duration) << "block " << i;
    }
    // The blocks meet exactly.
    long long end = 0;
    for (const Row& r : audio) {
        EXPECT_EQ(r.start, end);
        end = r.start + r.duration;
    }
}

// Two MPEG-TS files one after the other, as `cat first.ts second.ts` makes them: the second
// part's times start again at the first's, or lie far ahead. Both parts play one after the
// other, every picture and every sample as FFmpeg decodes them. With parts longer than the
// reading of the input's end (5 s), that reading lies wholly in the second part.
struct ConcatenationCase {
    const char* name;
    const char* first;   // ffmpeg <args> tool-concat-<name>-1.ts
    const char* second;  // ffmpeg <args> tool-concat-<name>-2.ts
};

#define YORUNA_PART(seconds, more)                                \
    "-f lavfi -i testsrc2=size=160x120:rate=25:duration=" seconds \
    " -f lavfi -i sine="                                          \
    "duration=" seconds " -c:v libx264 -g 25 -c:a aac" more
const ConcatenationCase kConcatenationCases[] = {
    {"TimesStartAgain", YORUNA_PART("1", ""), YORUNA_PART("1", " -vf hflip")},
    {"TimesJumpAhead", YORUNA_PART("1", ""), YORUNA_PART("1", " -vf hflip -output_ts_offset 100")},
    {"LongPartsStartAgain", YORUNA_PART("8", ""), YORUNA_PART("8", " -vf hflip")},
    {"LongPartsJumpAhead", YORUNA_PART("8", ""),
     YORUNA_PART("8", " -vf hflip -output_ts_offset 1000")},
};
#undef YORUNA_PART

class ConcatenatedTs : public ::testing::TestWithParam<ConcatenationCase> {};

TEST_P(ConcatenatedTs, BothPartsPlayAsFfmpegPlaysThem) {
    const ConcatenationCase& c = GetParam();
    const std::string name = std::string("tool-concat-") + c.name;
    const std::string first = MakeMedia(name + "-1.ts", c.first);
    const std::string second = MakeMedia(name + "-2.ts", c.second);
    ASSERT_FALSE(first.empty() || second.empty());
    const std::string input =
        Yoruna::Test::WriteFile(name + ".ts", ReadText(first) + ReadText(second));
    std::vector<Row> ours, reference;
    ASSERT_NO_FATAL_FAILURE(DecodeVideoBothWays(input, &ours, &reference));
    ASSERT_GE(reference.size(), 50u);
    EXPECT_EQ(Collapsed(ours), Collapsed(reference));
    for (size_t i = 1; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].start, ours[i - 1].start + ours[i - 1].duration) << "row " << i;
    }
    // About one picture of 40 ms each, no repeated picture across a jump.
    EXPECT_LT(ours.back().start + ours.back().duration,
              static_cast<long long>(reference.size()) * 40000 + 200000);

    const std::string wav = MediaDir() + "/" + name + "-" + std::to_string(getpid()) + ".wav";
    int status = -1;
    Tool("--quiet --streams a --audio-out '" + wav + "' '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    const std::string samples =
        RunCommand("ffmpeg -nostdin -v error -i '" + wav + "' -f f32le -c:a copy -");
    const std::string theirs =
        RunCommand("ffmpeg -nostdin -v error -i '" + input + "' -map 0:a:0 -f f32le -");
    ASSERT_GT(theirs.size(), reference.size() * 40 * 44100 * 4 / 1000 * 9 / 10);
    EXPECT_TRUE(samples == theirs) << samples.size() << " bytes, ffmpeg's " << theirs.size();
    std::filesystem::remove(wav);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ConcatenatedTs, ::testing::ValuesIn(kConcatenationCases),
                         [](const ::testing::TestParamInfo<ConcatenationCase>& info) {
                             return std::string(info.param.name);
                         });

// A chained Ogg: two Ogg files one after the other, as `cat first.ogg second.ogg` makes them.
struct ChainCase {
    const char* name;
    const char* first;   // ffmpeg <args> <name>-1.ogg
    const char* second;  // ffmpeg <args> <name>-2.ogg
};

const ChainCase kChainCases[] = {
    // The same format in both parts: every sample as FFmpeg decodes it.
    {"OpusTwice", "-f lavfi -i sine=frequency=440:duration=1 -c:a libopus",
     "-f lavfi -i sine=frequency=880:duration=1 -c:a libopus"},
    // The second part changes rate and layout; libavformat keeps the first part's time base, so
    // its packet times run at half speed. The blocks go on in the first part's format.
    {"VorbisNewRateAndLayout", "-f lavfi -i sine=frequency=440:duration=1 -c:a libvorbis",
     "-f lavfi -i sine=frequency=880:duration=1:sample_rate=22050 -ac 2 -c:a libvorbis"},
};

class ChainedOgg : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainedOgg, EveryPartIsDecodedAsFfmpegDecodesIt) {
    const ChainCase& c = GetParam();
    const std::string first = MakeMedia(std::string("tool-chain-") + c.name + "-1.ogg", c.first);
    const std::string second = MakeMedia(std::string("tool-chain-") + c.name + "-2.ogg", c.second);
    ASSERT_FALSE(first.empty() || second.empty());
    const std::string input = Yoruna::Test::WriteFile(std::string("tool-chain-") + c.name + ".ogg",
                                                      ReadText(first) + ReadText(second));
    int status = -1;
    const std::vector<Row> ours =
        ParseFrameMD5(Tool("--quiet --framemd5 - '" + input + "'", &status));
    ASSERT_EQ(status, 0) << LastStderr();
    const std::vector<Row> reference = ParseFrameMD5(RunCommand(
        "ffmpeg -nostdin -v error -i '" + input + "' -map 0:a:0 -c:a pcm_f32le -f framemd5 -"));
    ASSERT_GT(reference.size(), 60u);

    // Our rows begin with the silence before the first frame; both end with what the resampler
    // still held at the end.
    size_t lead = 0;
    while (lead < ours.size() && ours[lead].hash != reference[0].hash) {
        ++lead;
    }
    ASSERT_LT(lead, 3u);
    ASSERT_EQ(ours.size(), lead + reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        EXPECT_EQ(ours[lead + i].hash, reference[i].hash) << "block " << i;
    }
    long long end = 0;
    for (const Row& r : ours) {
        EXPECT_EQ(r.start, end);
        end = r.start + r.duration;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ChainedOgg, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                             return std::string(info.param.name);
                         });

// The report's audio fields count what was delivered.
TEST(YorunaDecode, ReportCountsAudioBlocksAndSamples) {
    const std::string input = H264AacInput();
    const std::string report = MediaDir() + "/tool-audio-" + std::to_string(getpid()) + ".json";
    int status = -1;
    const std::string out =
        Tool("--quiet --framemd5 - --report '" + report + "' '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    long long rows = 0;
    for (const Row& r : ParseFrameMD5(out)) {
        rows += r.stream == 1;
    }
    std::ifstream in(report);
    const nlohmann::json json = nlohmann::json::parse(in);
    const nlohmann::json& audio = json["streams"][1];
    EXPECT_EQ(audio["media"], "audio");
    EXPECT_EQ(audio["blocks"], rows);
    EXPECT_EQ(audio["blocks"], audio["items"]);
    // 2 s at 44.1 kHz, to the end of the stream.
    EXPECT_NEAR(audio["samples"].get<double>(), audio["last_end"].get<double>() * 44100 / 1000000,
                1);
    EXPECT_EQ(audio["audio"]["sample_rate"], 44100);
    EXPECT_EQ(audio["audio"]["channels"], 1);
    EXPECT_EQ(audio["audio"]["channel_layout"], "mono");
    EXPECT_EQ(audio["audio"]["sample_format"], "fltp");
    EXPECT_TRUE(json["streams"][0]["audio"].is_null());
}

}  // namespace

namespace {

// Text subtitles in the containers and formats the ffmpeg command writes, all made from one
// SubRip file with styling, a line break and a gap.
std::vector<std::string> TextSubtitleInputs() {
    const std::string source =
        Yoruna::Test::WriteFile("tool-subs.srt",
                                "1\n00:00:00,500 --> 00:00:01,750\n<i>One</i> and <b>bold</b>\n\n"
                                "2\n00:00:02,000 --> 00:00:03,000\nTwo\nlines\n\n"
                                "3\n00:00:04,250 --> 00:00:05,125\nThree\n\n");
    // ffmpeg -i tool-subs.srt -c:s <codec> tool-subs.<ext>
    return {source, MakeMedia("tool-subs.mkv", "-i '" + source + "' -c:s subrip"),
            MakeMedia("tool-subs.ass", "-i '" + source + "' -c:s ass"),
            MakeMedia("tool-subs.vtt", "-i '" + source + "' -c:s webvtt"),
            MakeMedia("tool-subs.mp4", "-i '" + source + "' -c:s mov_text")};
}

TEST(YorunaDecodeSubtitles, SubsOutSrtIsWhatFfmpegWrites) {
    const std::string out = MediaDir() + "/tool-subs-out-" + std::to_string(getpid()) + ".srt";
    for (const std::string& input : TextSubtitleInputs()) {
        ASSERT_FALSE(input.empty());
        int status = -1;
        Tool("--quiet --subs-out '" + out + "' '" + input + "'", &status);
        ASSERT_EQ(status, 0) << input << ": " << LastStderr();
        const std::string reference = RunCommand(
            "ffmpeg -nostdin -hide_banner -loglevel error -i '" + input + "' -map 0:s:0 -f srt -");
        ASSERT_FALSE(reference.empty()) << input;
        EXPECT_EQ(ReadText(out), reference) << input;
    }
    std::filesystem::remove(out);
}

// A Latin-1 SubRip file (written by the test): with --sub-charset its text comes out as ffmpeg's
// -sub_charenc converts it, in UTF-8; in a container (Matroska keeps the bytes as they are) too.
// ffmpeg -sub_charenc ISO-8859-1 -i tool-latin1.srt -f srt -
TEST(YorunaDecodeSubtitles, SubCharsetConvertsTheText) {
    const std::string source = Yoruna::Test::WriteFile(
        "tool-latin1.srt",
        "1\n00:00:00,500 --> 00:00:01,500\nCaf\xe9 cr\xe8me, \xe0 la gar\xe7on\n\n");
    // ffmpeg -i tool-latin1.srt -c:s copy tool-latin1.mkv
    const std::string mkv = MakeMedia("tool-latin1.mkv", "-i '" + source + "' -c:s copy");
    ASSERT_FALSE(mkv.empty());
    const std::string reference =
        RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -sub_charenc ISO-8859-1 -i '" +
                   source + "' -map 0:s:0 -f srt -");
    ASSERT_NE(reference.find("Caf\xc3\xa9 cr\xc3\xa8me, \xc3\xa0 la gar\xc3\xa7on"),
              std::string::npos)
        << reference;
    for (const std::string& input : {source, mkv}) {
        int status = -1;
        const std::string out =
            Tool("--quiet --sub-charset ISO-8859-1 --subs-out - '" + input + "'", &status);
        ASSERT_EQ(status, 0) << input << ": " << LastStderr();
        EXPECT_EQ(out, reference) << input;
    }
}

// dvbsub events drawn by the test (100 x 50 at 310, 200), in MPEG-TS without a display
// definition next to 1920 x 1080 mpeg2video: the plug-in rescales them to 266 x 94 at 826, 376.
std::string DvbInput() {
    std::vector<Yoruna::Test::BitmapEvent> events(2);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].startMs = 1000 + 2000 * static_cast<int64_t>(i);
        events[i].durationMs = 1500;
        events[i].bitmap =
            Yoruna::Test::FilledBitmap(100, 50, 0, {0xFF000000, 0xFFFFFFFF, 0xFF0000FF});
        Yoruna::Test::FillBox(events[i].bitmap, 10, 10, 90, 40, static_cast<uint8_t>(1 + i));
        events[i].bitmap.x = 310;
        events[i].bitmap.y = 200;
    }
    return Yoruna::Test::MakeBitmapSubtitles("tool-dvb.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 0,
                                             0, 1920, 1080, 5, events);
}

TEST(YorunaDecodeSubtitles, JsonLinesAndFrameMD5DescribeEachEvent) {
    const std::string input = DvbInput();
    ASSERT_FALSE(input.empty());
    const std::string out = MediaDir() + "/tool-dvb-" + std::to_string(getpid()) + ".jsonl";
    int status = -1;
    const std::string md5 =
        Tool("--quiet --streams s --framemd5 - --subs-out '" + out + "' '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    EXPECT_NE(md5.find("#media_type 1: subtitle\n#codec_id 1: dvb_subtitle\n"), std::string::npos)
        << md5;
    const std::vector<Row> rows = ParseFrameMD5(md5);

    std::istringstream lines(ReadText(out));
    std::vector<Json> events;
    for (std::string line; std::getline(lines, line);) {
        events.push_back(Json::parse(line));
    }
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < events.size(); ++i) {
        const Json& event = events[i];
        EXPECT_EQ(event["start"], rows[i].start);
        EXPECT_EQ(event["duration"], 3000000);  // the 30 s page time-out, capped
        EXPECT_EQ(rows[i].duration, 3000000);
        ASSERT_EQ(event["rects"].size(), 1u);
        const Json& rect = event["rects"][0];
        EXPECT_EQ(rect["type"], "bitmap");
        EXPECT_EQ(rect["x"], 826);
        EXPECT_EQ(rect["y"], 376);
        EXPECT_EQ(rect["w"], 266);
        EXPECT_EQ(rect["h"], 94);
        EXPECT_EQ(rect["palette"].size(), rect["nb_colors"].get<size_t>());
        // The checksum of an event with one bitmap is that bitmap's.
        EXPECT_EQ(rect["bitmap_md5"], rows[i].hash);
    }
    EXPECT_NE(events[0]["rects"][0]["bitmap_md5"], events[1]["rects"][0]["bitmap_md5"]);
    std::filesystem::remove(out);
}

// dvdsub events drawn by the test in Matroska, the second one forced (libavcodec's encoder writes
// the forced start command): only its rectangle says so.
TEST(YorunaDecodeSubtitles, JsonLinesMarkForcedDvdEvents) {
    std::vector<Yoruna::Test::BitmapEvent> events(2);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].startMs = 500 + 1000 * static_cast<int64_t>(i);
        events[i].durationMs = 800;
        events[i].bitmap =
            Yoruna::Test::FilledBitmap(40, 20, 0, {0x00000000, 0xFFFFFFFF, 0xFF000000});
        Yoruna::Test::FillBox(events[i].bitmap, 4, 4, 36, 16, 1);
        events[i].bitmap.x = 100;
        events[i].bitmap.y = 400;
        events[i].forced = i == 1;
    }
    const std::string input = Yoruna::Test::MakeBitmapSubtitles(
        "tool-dvd-forced.mkv", "matroska", AV_CODEC_ID_DVD_SUBTITLE, 720, 576, 720, 576, 3, events);
    ASSERT_FALSE(input.empty());
    const std::string out = MediaDir() + "/tool-dvd-forced-" + std::to_string(getpid()) + ".jsonl";
    int status = -1;
    Tool("--quiet --streams s --subs-out '" + out + "' '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    std::istringstream lines(ReadText(out));
    std::vector<Json> decoded;
    for (std::string line; std::getline(lines, line);) {
        decoded.push_back(Json::parse(line));
    }
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_FALSE(decoded[0]["rects"][0].contains("forced"));
    EXPECT_EQ(decoded[1]["rects"][0]["forced"], true);
    std::filesystem::remove(out);
}

TEST(YorunaDecodeSubtitles, SubsPngDrawsEachBitmapEventInTheFrame) {
    Yoruna::Test::Bitmap shown =
        Yoruna::Test::FilledBitmap(64, 20, 0, {0x00000000, 0xFFFFFFFF, 0xFF000000});
    Yoruna::Test::FillBox(shown, 4, 4, 60, 16, 1);
    shown.x = 600;
    shown.y = 900;
    std::vector<Yoruna::Test::PgsDisplaySet> sets(3);
    sets[0].startMs = 1000;
    sets[0].bitmap = shown;
    sets[1].startMs = 2000;  // clears: no picture
    sets[2].startMs = 3500;
    sets[2].bitmap = shown;
    const std::string input = Yoruna::Test::MakePgsFile("tool-pgs.sup", 1920, 1080, sets);
    const std::string folder = MediaDir() + "/tool-pgs-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    int status = -1;
    Tool("--quiet --subs-png '" + folder + "' '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Named by the start on the host's timeline, which begins at the first display set.
    EXPECT_EQ(names, (std::vector<std::string>{"000000000000.png", "000002500000.png"}));
    for (const std::string& name : names) {
        const std::string probe =
            RunCommand("ffprobe -v error -show_entries stream=width,height,pix_fmt -of csv=p=0 '" +
                       folder + "/" + name + "'");
        EXPECT_EQ(probe, "1920,1080,rgba\n") << name;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
