/*
 * Turns argv into a filled Options, or ends early with the help or version text. ParseOptions
 * registers the options on a CLI11 app and binds them to the fields of one local Options. While
 * app.parse runs, the Parse helpers check the raw text and throw CLI::ValidationError, which
 * leaves through the same catches as CLI11's own errors and comes out as UsageError. Rules that
 * span several options, such as the single user of stdout, can only be tested once parsing has
 * finished, so they stand after it.
 */
#include "Tools/yoruna-decode/Options.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace Yoruna {
namespace Tools {

namespace {

// Each name is both the key that groups the options and the heading printed in the help, so an
// option registered under another spelling would open a section of its own.
const char* const kInput = "Input";
const char* const kSelection = "Selection";
const char* const kOutputs = "Outputs";
const char* const kDiagnostics = "Diagnostics";

const char* const kFooter =
    "An output FILE of '-' is stdout (for one output at most).\n"
    "\n"
    "Examples:\n"
    "  yoruna-decode --framemd5 frames.framemd5 movie.mkv\n"
    "  yoruna-decode --streams v:0 --seek 60 --until 70 --video-out clip.y4m movie.mkv\n"
    "  yoruna-decode --quiet --report report.json movie.mkv\n"
    "  yoruna-decode --streams s:0 --subs-out subs.srt movie.mkv\n"
    "  yoruna-decode --sub-charset ISO-8859-1 --subs-out subs.srt latin1.srt\n"
    "\n"
    "Exit status: 0 done, 1 a decode or open failure or a video or audio stream that decoded\n"
    "nothing, 2 bad usage or an unreadable input.\n";

// CLI11's help lists positionals apart from their group; this one lists the input among the
// input options, and every group in the order the options were registered.
class GroupedFormatter : public CLI::Formatter {
  public:
    // The name and mode that CLI11 passes in are ignored; the usage line is fixed text around the
    // app's own name, so it does not change with the options registered.
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        std::ostringstream out;
        out << app->get_description() << "\n\nusage: " << app->get_name() << " [OPTIONS] INPUT\n";
        for (const std::string& group : app->get_groups()) {
            const std::vector<const CLI::Option*> options = app->get_options(
                [&group](const CLI::Option* o) { return o->get_group() == group; });
            // CLI11 treats an empty group name as hidden, and a group without options would leave
            // a bare heading.
            if (group.empty() || options.empty()) {
                continue;
            }
            out << "\n" << group << ":\n";
            for (const CLI::Option* o : options) {
                // The second argument tells CLI11 to format INPUT as a positional, since it has no
                // dashes to be listed by.
                out << make_option(o, o->get_positional());
            }
        }
        out << "\n" << make_footer(app);
        return out.str();
    }
};

// An empty value would read as the option not given.
const CLI::Validator kNonEmpty(
    [](std::string& text) { return text.empty() ? std::string("needs a value") : std::string(); },
    "");

// The number parsers depend on this check: for an empty text strtod and strtol leave end on the
// terminator, so it would pass their *end test as a 0.
void RequireValue(const std::string& option, const std::string& text) {
    if (text.empty()) {
        throw CLI::ValidationError(option, "needs a value");
    }
}

// A time in seconds. `negativeIsStart`: a time before the start means the start (a seek to -1 s
// is a seek to 0, as the stream's seek takes it); else a negative time is bad usage.
double ParseSeconds(const std::string& option, const std::string& text, bool negativeIsStart) {
    RequireValue(option, text);
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    // Beyond this a time in microseconds no longer fits 64 bits.
    const double limit = 9.0e12;
    const double lowest = negativeIsStart ? -limit : 0;
    // A half-read text such as '12x' leaves end on the 'x'. The lower bound is written as !(value
    // >= lowest) so that 'nan', which strtod accepts, fails it too; 'inf' is stopped by the upper
    // limit.
    if (*end != '\0' || !(value >= lowest) || value > limit) {
        throw CLI::ValidationError(option, "needs a time in seconds, not '" + text + "'");
    }
    // With negativeIsStart, -5 passes the range check and becomes 0 here; without it lowest is 0
    // and -5 has already thrown.
    return std::max(value, 0.0);
}

int ParseLevel(const std::string& option, const std::string& text) {
    RequireValue(option, text);
    char* end = nullptr;
    const long level = strtol(text.c_str(), &end, 10);
    // strtol clamps a number too large for a long to LONG_MAX, so an overflow also ends in this
    // range error, and the cast to int below loses nothing.
    if (*end != '\0' || level < 0 || level > 1000) {
        throw CLI::ValidationError(option, "needs a level from 0 to 1000, not '" + text + "'");
    }
    return static_cast<int>(level);
}

// libavcodec converts subtitle text with iconv: a name iconv does not know would only fail later,
// as a subtitle decoder that cannot be opened.
std::string ParseCharset(const std::string& option, const std::string& text) {
    RequireValue(option, text);
    // Opening the converter only probes the name; it is closed again at once and the text is
    // returned unchanged.
    const iconv_t converter = iconv_open("UTF-8", text.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        throw CLI::ValidationError(option, "unknown character encoding '" + text + "'");
    }
    iconv_close(converter);
    return text;
}

// Checks the items from left to right and throws at the first bad one, so a returned list has at
// least one selector and only usable ones. 'v:0,a' gives {'v', 0} and {'a', -1}, while 'v,' fails
// on the empty item after the comma.
std::vector<StreamSelector> ParseStreams(const std::string& option, const std::string& list) {
    RequireValue(option, list);
    std::vector<StreamSelector> selectors;
    // Split by hand: every item counts, also an empty one at either end.
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const bool media = !item.empty() && std::string("vas").find(item[0]) != std::string::npos;
        // '?' marks an item without a valid media letter; good is false for it, so such a selector
        // never reaches the list.
        StreamSelector s{media ? item[0] : '?', -1, item};
        // A single letter is complete; anything longer must go on with a colon, so 'v0' and
        // 'video' are refused.
        bool good = media && (item.size() == 1 || item[1] == ':');
        if (good && item.size() > 1) {
            // Digits only: no sign, no blanks, at most six of them.
            const std::string digits = item.substr(2);
            good = !digits.empty() && digits.size() <= 6 &&
                   digits.find_first_not_of("0123456789") == std::string::npos;
            if (good) {
                // Six digits reach at most 999999, so stoi cannot run out of an int's range.
                s.ordinal = std::stoi(digits);
            }
        }
        if (!good) {
            throw CLI::ValidationError(option, "bad stream selector '" + item +
                                                   "' (use v, a, s, v:N, a:N or s:N, "
                                                   "comma-separated)");
        }
        selectors.push_back(s);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return selectors;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // Strictly longer, so a path that is nothing but '.srt' does not match. Testing the size first
    // also keeps the subtraction below from wrapping around.
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// UsageError promises a message of one line. Each line break becomes a space, so the words on
// either side stay apart.
std::string OneLine(std::string text) {
    for (char& c : text) {
        c = c == '\n' ? ' ' : c;
    }
    return text;
}

// "A, B and C"
std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // With three names the separators are nothing, ', ' and ' and '; with two, the second name
        // gets ' and ' directly.
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

// FFmpeg packs a version into one integer with minor and micro in the two low bytes: 0x010203
// prints as 1.2.3. The line break is part of the result, so VersionText can chain the calls.
std::string LibraryVersion(const char* name, unsigned version) {
    return std::string(name) + " " + std::to_string(AV_VERSION_MAJOR(version)) + "." +
           std::to_string(AV_VERSION_MINOR(version)) + "." +
           std::to_string(AV_VERSION_MICRO(version)) + "\n";
}

}  // namespace

// The comparison is case-sensitive: 'subs.JSONL' is not taken as JSON lines, and ParseOptions
// refuses it for --subs-out.
bool IsJsonLinesPath(const std::string& path) {
    return EndsWith(path, ".jsonl");
}

std::string VersionText() {
    // The libraries loaded at run time, which may be newer than those the tool was built with.
    return std::string("yoruna-decode ") + YORUNA_VERSION + "\nFFmpeg " + av_version_info() + "\n" +
           LibraryVersion("libavcodec", avcodec_version()) +
           LibraryVersion("libavformat", avformat_version()) +
           LibraryVersion("libavutil", avutil_version()) +
           LibraryVersion("libswscale", swscale_version()) +
           LibraryVersion("libswresample", swresample_version());
}

std::optional<Options> ParseOptions(int argc, const char* const* argv) {
    // The option callbacks refer to this object and outputs holds pointers into it, so it has to
    // stay in place until the checks at the end are done.
    Options o;
    CLI::App app(
        "Decodes an input through the decoder plug-in, as a host does, and writes what "
        "came out.",
        "yoruna-decode");
    auto formatter = std::make_shared<GroupedFormatter>();
    formatter->column_width(20);
    app.formatter(formatter);
    app.footer(kFooter);
    // A value given twice is a mistake to point out, not a choice to make silently; CLI11's
    // default for options that take one value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    // Not marked as required, because --list-codecs works without an input; the check after
    // parsing makes that exception.
    app.add_option("INPUT", o.input, "the file to decode")->type_name("")->group(kInput);
    app.add_option("--plugin", o.plugin,
                   "plug-in module to load (default: the one beside this tool)")
        ->type_name("PATH")
        ->group(kInput)
        ->check(kNonEmpty);

    // An option that needs more than a plain string goes through a function. It runs inside
    // app.parse, so what it throws reaches the catches below with the option's name in the
    // message.
    app.add_option_function<std::string>(
           "--streams",
           [&o](const std::string& text) { o.streams = ParseStreams("--streams", text); },
           "comma list of v, a, s or v:N, a:N, s:N (default: every stream)")
        ->type_name("LIST")
        ->group(kSelection);
    app.add_option_function<std::string>(
           "--seek", [&o](const std::string& text) { o.seek = ParseSeconds("--seek", text, true); },
           "seek every selected stream first (a negative time: the start); prints 'seek N: ok' or "
           "'failed' on stderr")
        ->type_name("SECONDS")
        ->group(kSelection);
    app.add_option_function<std::string>(
           "--until",
           [&o](const std::string& text) { o.until = ParseSeconds("--until", text, false); },
           "stop a stream once its position reaches this time")
        ->type_name("SECONDS")
        ->group(kSelection);

    app.add_option_function<std::string>(
           "--sub-charset",
           [&o](const std::string& text) { o.subCharset = ParseCharset("--sub-charset", text); },
           "character encoding of text subtitles, e.g. ISO-8859-1 (default: UTF-8)")
        ->type_name("CHARSET")
        ->group(kSelection);

    // Every output file: a path or '-' for stdout (which one output at most may use).
    std::vector<std::pair<std::string, const std::string*>> outputs;
    // Registers the option and remembers where its value will land. The pointer is followed only
    // after parsing, when the field holds its final text.
    auto addOutput = [&](const std::string& name, std::string& path, const std::string& help) {
        app.add_option(name, path, help)->type_name("FILE")->group(kOutputs)->check(kNonEmpty);
        outputs.emplace_back(name, &path);
    };
    addOutput("--framemd5", o.framemd5,
              "checksums of every item in ffmpeg's framemd5 format, times in µs (audio: samples)");
    addOutput("--video-out", o.videoOut, "YUV4MPEG2 of the first selected video stream");
    addOutput("--audio-out", o.audioOut,
              "WAV of the first selected audio stream, in its blocks' sample format");
    addOutput("--report", o.report, "JSON report per stream (fields: see the README)");
    // The audio and subtitle outputs join here, each with one addOutput call.
    addOutput("--subs-out", o.subsOut,
              "the first selected subtitle stream: SubRip (.srt) or JSON lines (.jsonl)");
    // Registered without addOutput because a folder cannot go to stdout; '-' is not counted for
    // this option.
    app.add_option("--subs-png", o.subsPng, "each bitmap subtitle event as a PNG in this folder")
        ->type_name("DIR")
        ->group(kOutputs)
        ->check(kNonEmpty);

    app.add_flag("--list-codecs", o.listCodecs, "list the plug-in's registrations and exit")
        ->group(kDiagnostics);
    app.add_flag("--quiet", o.quiet, "no progress, summary or FFmpeg log")->group(kDiagnostics);
    app.add_option_function<std::string>(
           "-v", [&o](const std::string& text) { o.verbosity = ParseLevel("-v", text); },
           "verbose trace level of glog")
        ->type_name("N")
        ->group(kDiagnostics);
    app.set_help_flag("-h,--help", "print this help and exit")->group(kDiagnostics);
    // CLI11 gets the function itself and calls it only when the flag is used; the text then
    // travels in the CallForVersion exception.
    app.set_version_flag("--version", VersionText, "print the versions of the tool and of FFmpeg")
        ->group(kDiagnostics);

    try {
        // The help and version requests and ExtrasError all derive from ParseError, so they must
        // be caught before it; otherwise --help would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fputs(app.help().c_str(), stdout);
        return std::nullopt;
    } catch (const CLI::CallForVersion& e) {
        fputs(e.what(), stdout);
        return std::nullopt;
    } catch (const CLI::ExtrasError& e) {
        throw UsageError(OneLine(e.what()) + " (see --help)");
    } catch (const CLI::ParseError& e) {
        throw UsageError(OneLine(e.what()));
    }

    if (o.input.empty() && !o.listCodecs) {
        throw UsageError("no input given (see --help)");
    }
    // Two outputs on stdout would interleave.
    std::vector<std::string> names;
    int onStdout = 0;
    for (const auto& output : outputs) {
        names.push_back(output.first);
        // The comparison adds 0 or 1: '--framemd5 - --report -' gives 2 and is refused. An output
        // that was not asked for is empty and adds nothing.
        onStdout += *output.second == "-";
    }
    if (onStdout > 1) {
        throw UsageError("only one of " + JoinNames(names) + " can be '-'");
    }
    // The ending selects the subtitle format, so a path with neither ending is refused here; '-'
    // has no ending and passes.
    if (!o.subsOut.empty() && o.subsOut != "-" && !EndsWith(o.subsOut, ".srt") &&
        !IsJsonLinesPath(o.subsOut)) {
        throw UsageError("--subs-out: '" + o.subsOut + "' must end in .srt or .jsonl");
    }
    return o;
}

}  // namespace Tools
}  // namespace Yoruna
