/*
 * Runs the built tool through a shell and turns its checksum listing into rows. Each run
 * overwrites a stderr file named by the process ID, so LastStderr returns the text of this
 * process's latest run.
 */
#include "Tests/Tools/ToolRun.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Tests/Support/TestMedia.h"

namespace Yoruna {
namespace Test {

const std::string kTool = std::string(YORUNA_BIN_DIR) + "/yoruna-decode";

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
        // Lines that do not yield all six fields are skipped. The width 63 leaves room for the
        // terminator in hash, and dts and size are read only to reach the fields after them.
        if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld, %63s", &r.stream, &dts, &pts,
                   &r.duration, &size, hash) == 6) {
            r.start = pts;
            r.hash = hash;
            rows.push_back(r);
        }
    }
    return rows;
}

namespace {

std::string StderrPath() {
    return MediaDir() + "/tool-stderr-" + std::to_string(getpid()) + ".txt";
}

}  // namespace

std::string Tool(const std::string& args, int* status) {
    return RunCommand(kTool + " " + args + " 2>" + StderrPath(), status);
}

std::string LastStderr() {
    std::ifstream in(StderrPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace Test
}  // namespace Yoruna
