// The command line of yoruna-decode: what the user asked for, parsed and checked before anything
// is opened. The parser is CLI11; every option's value is checked here, so that the rest of the
// tool meets only values it can use.
//
// To add an option: declare its field below and register it in ParseOptions (Options.cpp) in
// its --help group. An output file registered with the outputs' helper there takes part in the
// checks every output gets (a non-empty path, at most one output on stdout).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Yoruna {
namespace Tools {

// Bad usage, found before any output is written: one line for the user, exit status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One item of --streams: a media letter and an optional ordinal among that media's streams.
struct StreamSelector {
    char media;        // 'v', 'a' or 's'
    int ordinal;       // -1: every stream of that media
    std::string text;  // as the user wrote it, for messages
};

struct Options {
    // input
    std::string input;
    std::string plugin;  // empty: the module beside the tool
    // selection
    std::vector<StreamSelector> streams;  // empty: every stream
    std::optional<double> seek;           // seconds
    std::optional<double> until;          // seconds
    // The character encoding of text subtitles (libiconv's names: ISO-8859-1, CP1251, ...);
    // empty: UTF-8.
    std::string subCharset;
    // outputs: a path, "-" for stdout, empty when not asked for
    std::string framemd5;
    std::string videoOut;
    std::string audioOut;
    std::string report;
    std::string subsOut;  // SubRip (.srt, or "-") or JSON lines (.jsonl)
    std::string subsPng;  // a folder; empty when not asked for
    // diagnostics
    bool listCodecs = false;
    bool quiet = false;
    int verbosity = 0;
};

// Parses the command line. Throws UsageError with a one-line message for bad usage. --help and
// --version print their text on stdout and give no options: the tool is done.
std::optional<Options> ParseOptions(int argc, const char* const* argv);

// Whether a --subs-out path asks for JSON lines (.jsonl) rather than SubRip (.srt or "-").
bool IsJsonLinesPath(const std::string& path);

// The tool's version and the versions of the FFmpeg libraries it runs on, one per line.
std::string VersionText();

}  // namespace Tools
}  // namespace Yoruna
