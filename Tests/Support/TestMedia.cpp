/*
 * Supplies tests with media files and command output. Files are made by ffmpeg, written from a
 * string, or derived by patching the headers of an MPEG-2 stream, and they get their final names
 * by a rename so that parallel test processes do not meet half-written ones. Commands run through
 * the shell by one helper, which returns their standard output and exit status.
 */
#include "Tests/Support/TestMedia.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

namespace Yoruna {
namespace Test {

std::string MediaDir() {
    const std::string dir = YORUNA_TEST_MEDIA_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

// Standard error is captured only if the command redirects it. The status is -1 when the pipe
// cannot be opened or the command did not exit normally; `status` may be null.
std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    const int rc = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return output;
}

std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs) {
    char digest[17];
    // The folder name is a hash of the arguments, so changed arguments lead to a new file instead
    // of an old one. Sixteen hex digits and the terminator fill the array.
    snprintf(digest, sizeof(digest), "%016zx", std::hash<std::string>()(ffmpegArgs));
    const std::string dir = MediaDir() + "/" + digest;
    const std::string path = dir + "/" + name;
    if (std::filesystem::exists(path)) {
        return path;
    }
    std::filesystem::create_directories(dir);
    // Keep the extension last so that ffmpeg picks the container from it.
    const std::string temp = dir + "/tmp" + std::to_string(getpid()) + "-" + name;
    int status = 0;
    const std::string command =
        "ffmpeg -nostdin -y -hide_banner -loglevel error " + ffmpegArgs + " '" + temp + "' 2>&1";
    const std::string output = RunCommand(command, &status);
    if (status != 0) {
        ADD_FAILURE() << "ffmpeg failed (" << status << "): " << command << "\n" << output;
        std::filesystem::remove(temp);
        return std::string();
    }
    const std::string commandTemp = temp + ".command";
    std::ofstream(commandTemp, std::ios::binary) << ffmpegArgs;
    // The arguments are put in place before the media file, so whoever finds the media also finds
    // its command.
    std::filesystem::rename(commandTemp, path + ".command");
    std::filesystem::rename(temp, path);
    return path;
}

long long FirstAudioFrameTime(const std::string& path) {
    // The first packets may yield no frame (WMA holds two back): the first of a few packets'.
    const std::string frame = RunCommand(
        "ffprobe -v error -select_streams a:0 -read_intervals %+#8 -show_entries frame=pts_time "
        "-of csv=p=0 '" +
        path + "'");
    const std::string start =
        RunCommand("ffprobe -v error -show_entries format=start_time -of csv=p=0 '" + path + "'");
    // ffprobe prints N/A for a container without a start time, which then counts as 0.
    const double origin = start.empty() || start[0] == 'N' ? 0.0 : std::atof(start.c_str());
    // Of several printed times atof reads just the first. A frame at 1.45 s in a file starting at
    // 1.40 s gives 50000 microseconds.
    return std::llround((std::atof(frame.c_str()) - origin) * 1000000.0);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = MediaDir() + "/" + name;
    // Tests in parallel processes write the same files; a rename makes each appear whole.
    const std::string temp = MediaDir() + "/tmp" + std::to_string(getpid()) + "-" + name;
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // closed before the rename.
    std::ofstream(temp, std::ios::binary) << content;
    std::filesystem::rename(temp, path);
    return path;
}

// Changes header bits in place without moving any byte, so the coded pictures stay as they are
// while their display flags and the frame rate code change.
std::string SoftPulldown(const std::string& name, const std::string& progressive) {
    std::string data = ReadFile(progressive);
    // Bit `bit` (0: the most significant) of the bytes from `at`.
    const auto setBit = [&data](size_t at, size_t bit, bool value) {
        char& byte = data[at + bit / 8];
        const char mask = static_cast<char>(0x80 >> (bit % 8));
        byte = static_cast<char>(value ? (byte | mask) : (byte & ~mask));
    };
    // Pairs of top_field_first and repeat_first_field. The four pictures last 3, 2, 3 and 2
    // fields, so 4 pictures fill 10 fields, or 5 frames. Each starts with the field parity that
    // the one before left open.
    const bool pattern[4][2] = {{true, true}, {false, false}, {false, true}, {true, false}};
    const std::string startCode("\0\0\1", 3);
    size_t pictures = 0;
    // The furthest byte changed below is at + 8, which this bound keeps inside the data.
    for (size_t at = data.find(startCode); at != std::string::npos && at + 9 < data.size();
         at = data.find(startCode, at + 3)) {
        const unsigned char code = static_cast<unsigned char>(data[at + 3]);
        const size_t payload = at + 4;
        if (code == 0xB3) {
            // 12 bits width, 12 bits height, 4 bits aspect, then the frame rate code.
            data[payload + 3] = static_cast<char>((data[payload + 3] & 0xF0) | 4);
        } else if (code == 0xB5 && (static_cast<unsigned char>(data[payload]) >> 4) == 1) {
            // Bit 12 follows the 4-bit extension identifier and the 8-bit profile and level.
            setBit(payload, 12, false);  // progressive_sequence
        } else if (code == 0xB5 && (static_cast<unsigned char>(data[payload]) >> 4) == 8) {
            const bool* fields = pattern[pictures++ % 4];
            setBit(payload, 24, fields[0]);  // top_field_first
            setBit(payload, 30, fields[1]);  // repeat_first_field
            setBit(payload, 32, true);       // progressive_frame
        }
    }
    // Too few picture headers fail the test; an unreadable input ends here too, with 0 pictures.
    if (pictures <= 20) {
        ADD_FAILURE() << progressive << " holds " << pictures << " pictures";
        return std::string();
    }
    return WriteFile(name, data);
}

}  // namespace Test
}  // namespace Yoruna
