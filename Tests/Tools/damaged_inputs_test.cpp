// Damaged inputs through the whole host path (demuxer, plug-in, tool). Each case states the
// outcome; none may crash or hang. The sanitizer build runs the same table with an instrumented
// tool, so a stray read or write in any layer fails the case.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Tests/Support/TestMedia.h"

using Yoruna::Test::MakeMedia;
using Yoruna::Test::MediaDir;
using Yoruna::Test::RunCommand;

namespace {

typedef std::function<void(std::string&)> Damage;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Damage Truncate(double fraction) {
    return
        [fraction](std::string& data) { data.resize(static_cast<size_t>(data.size() * fraction)); };
}

// Flips bits of one byte in every `stride` after `from`, with a fixed pattern.
Damage Corrupt(size_t from, size_t stride) {
    return [from, stride](std::string& data) {
        uint32_t state = 12345;
        for (size_t i = from; i < data.size(); i += stride) {
            state = state * 1103515245u + 12345u;
            data[i] = static_cast<char>(data[i] ^ (1 + (state >> 24) % 255));
        }
    };
}

Damage Zero(double at, size_t length) {
    return [at, length](std::string& data) {
        const size_t start = static_cast<size_t>(data.size() * at);
        for (size_t i = start; i < data.size() && i < start + length; ++i) {
            data[i] = 0;
        }
    };
}

struct DamagedCase {
    const char* name;
    const char* source;  // file name of a generated input below
    Damage damage;
    int status;  // expected exit status of the tool
};

// ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -bf 2 -g 12
//        -pix_fmt yuv420p damaged-src.<ext>   (mp4 also with -movflags +faststart)
std::string Source(const std::string& name) {
    const std::string common =
        "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -bf 2 -g 12 "
        "-pix_fmt yuv420p";
    if (name == "damaged-src-faststart.mp4") {
        return MakeMedia(name, common + " -movflags +faststart");
    }
    return MakeMedia(name, common);
}

class DamagedInputTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedInputTest, DecodesWhatItCanAndExitsCleanly) {
    const DamagedCase& c = GetParam();
    const std::string source = Source(c.source);
    ASSERT_FALSE(source.empty());
    std::string data = Read(source);
    c.damage(data);
    const std::string extension = std::filesystem::path(source).extension().string();
    const std::string damaged =
        Yoruna::Test::WriteFile(std::string("damaged-") + c.name + extension, data);

    int status = -1;
    // A hang fails the case through timeout's exit status 124.
    const std::string output =
        RunCommand("timeout 120 " + std::string(YORUNA_BIN_DIR) +
                       "/yoruna-decode --quiet --framemd5 - '" + damaged + "' 2>&1",
                   &status);
    EXPECT_EQ(status, c.status) << output.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedInputTest,
    ::testing::Values(DamagedCase{"MkvCutInHalf", "damaged-src.mkv", Truncate(0.5), 0},
                      DamagedCase{"MkvCutEarly", "damaged-src.mkv", Truncate(0.1), 0},
                      DamagedCase{"MkvSparseBitFlips", "damaged-src.mkv", Corrupt(4096, 997), 0},
                      DamagedCase{"MkvDenseBitFlips", "damaged-src.mkv", Corrupt(4096, 31), 0},
                      DamagedCase{"MkvZeroedMiddle", "damaged-src.mkv", Zero(0.4, 65536), 0},
                      DamagedCase{"TsSparseBitFlips", "damaged-src.ts", Corrupt(1024, 499), 0},
                      DamagedCase{"TsCutInHalf", "damaged-src.ts", Truncate(0.5), 0},
                      DamagedCase{"Mp4FaststartCutInHalf", "damaged-src-faststart.mp4",
                                  Truncate(0.5), 0},
                      DamagedCase{"Mp4IndexAtEndCut", "damaged-src.mp4", Truncate(0.5), 2},
                      DamagedCase{"MkvGarbageHeader", "damaged-src.mkv", Corrupt(0, 1), 2}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

}  // namespace
