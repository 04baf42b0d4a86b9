// Running the built yoruna-decode from the tool's tests, and reading its framemd5 output.
#pragma once

#include <string>
#include <vector>

namespace Yoruna {
namespace Test {

// The tool's path in the build.
extern const std::string kTool;

// One framemd5 row: the stream, the item's start and duration in microseconds and its checksum.
struct Row {
    int stream;
    long long start;
    long long duration;
    std::string hash;
};

std::vector<Row> ParseFrameMD5(const std::string& text);

// Runs `yoruna-decode <args>` and returns its standard output, with its exit status in `status`.
// Tests run in parallel processes, so each keeps the tool's stderr in a file of its own, which
// LastStderr returns.
std::string Tool(const std::string& args, int* status);
std::string LastStderr();

}  // namespace Test
}  // namespace Yoruna
