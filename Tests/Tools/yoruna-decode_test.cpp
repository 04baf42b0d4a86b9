// The host tool run on generated files, checked against the ffmpeg command's own decoding.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tests/Support/TestMedia.h"

using Yoruna::Test::MakeMedia;
using Yoruna::Test::MediaDir;
using Yoruna::Test::RunCommand;

namespace {

const std::string kTool = std::string(YORUNA_BIN_DIR) + "/yoruna-decode";

struct Row {
    int stream;
    long long start;
    long long duration;
    std::string hash;
};

std::vector<Row> ParseFrameMD5(const std::string& text) {
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Row r;
        long long dts = 0, pts = 0, size = 0;
        char hash[64] = {};
        if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld, %63s", &r.stream, &dts, &pts,
                   &r.duration, &size, hash) == 6) {
            r.start = pts;
            r.hash = hash;
            rows.push_back(r);
        }
    }
    return rows;
}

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

// Tests run in parallel processes, so each keeps the tool's stderr in a file of its own.
std::string StderrPath() {
    return MediaDir() + "/tool-stderr-" + std::to_string(getpid()) + ".txt";
}

std::string Tool(const std::string& args, int* status) {
    return RunCommand(kTool + " " + args + " 2>" + StderrPath(), status);
}

std::string LastStderr() {
    std::ifstream in(StderrPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// h264 with B-frames, 2 s at 25 fps.
// ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2
//        -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p tool-h264.mkv
std::string H264Input() {
    return MakeMedia("tool-h264.mkv",
                     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 "
                     "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p");
}

// The same with an aac track, which has no decoder registered.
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
    int status = -1;
    const std::vector<Row> ours =
        ParseFrameMD5(Tool("--quiet --streams v --framemd5 - '" + input + "'", &status));
    ASSERT_EQ(status, 0) << LastStderr();
    const std::vector<Row> reference =
        ParseFrameMD5(RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i '" + input +
                                 "' -map 0:v -pix_fmt yuv420p -f framemd5 -"));
    ASSERT_EQ(reference.size(), 50u);
    EXPECT_EQ(Collapsed(ours), Collapsed(reference));
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.front().start, 0);
    for (size_t i = 1; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].start, ours[i - 1].start + ours[i - 1].duration) << "row " << i;
    }
    EXPECT_EQ(ours.back().start + ours.back().duration, 2000000);
}

TEST(YorunaDecode, ReportsStreamsWithoutDecoderAsSkipped) {
    const std::string input = H264AacInput();
    int status = -1;
    Tool("'" + input + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(LastStderr().find("stream 1 (audio aac): no decoder registered, skipped"),
              std::string::npos)
        << LastStderr();
}

TEST(YorunaDecode, SeekAndUntil) {
    const std::string input = H264Input();
    int status = -1;
    const std::string out =
        Tool("--quiet --streams v:0 --seek 1.02 --until 1.5 --framemd5 - '" + input + "'", &status);
    ASSERT_EQ(status, 0) << LastStderr();
    EXPECT_NE(out.find("seek 0: ok\n"), std::string::npos) << out;
    const std::vector<Row> rows = ParseFrameMD5(out.substr(out.find('#')));
    ASSERT_FALSE(rows.empty());
    // The picture covering the target keeps its own time; the part before the target is its
    // start offset.
    EXPECT_EQ(rows.front().start, 1000000);
    EXPECT_GE(rows.back().start + rows.back().duration, 1500000);
    EXPECT_LT(rows.back().start, 1500000);

    // The first picture after the seek is the one ffmpeg decodes for 1.00 s.
    const std::vector<Row> reference =
        ParseFrameMD5(RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i '" + input +
                                 "' -map 0:v -pix_fmt yuv420p -f framemd5 -"));
    ASSERT_GT(reference.size(), 25u);
    EXPECT_EQ(rows.front().hash, reference[25].hash);
}

TEST(YorunaDecode, ListCodecs) {
    int status = -1;
    const std::string out = Tool("--list-codecs", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("video\th264\t"), std::string::npos);
}

// Exit statuses on bad inputs; a damaged input never crashes or hangs the tool.
TEST(YorunaDecode, ExitStatuses) {
    const std::string good = H264Input();
    const std::string text = Yoruna::Test::WriteFile("tool-not-media.txt", "just some words\n");
    const std::string half = MediaDir() + "/tool-half.mkv";
    std::filesystem::copy_file(good, half, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(half, std::filesystem::file_size(good) / 2);
    struct Case {
        const char* what;
        std::string args;
        int status;
    } cases[] = {
        {"missing file", "/nonexistent/input.mkv", 2},
        {"non-media file", "'" + text + "'", 2},
        {"file cut in half", "--framemd5 /dev/null '" + half + "'", 0},
        {"no input", "", 2},
        {"unknown option", "--bogus '" + good + "'", 2},
        {"bad seek time", "--seek abc '" + good + "'", 2},
    };
    for (const Case& c : cases) {
        int status = -1;
        Tool("--quiet " + c.args, &status);
        EXPECT_EQ(status, c.status) << c.what << ": " << LastStderr();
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
