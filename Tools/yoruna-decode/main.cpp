// yoruna-decode: decodes an input through the decoder plug-in, as a host does, and writes what
// came out (framemd5 checksums, YUV4MPEG2 video, a JSON report).
//
// Exit status: 0 done; 1 a decode or open failure (the exception's diagnostic on stderr);
// 2 bad usage, a plug-in that cannot be loaded or an unreadable input (one line on stderr).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/TimeMath.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Tools/yoruna-decode/Output.h"
#include "Tools/yoruna-decode/Session.h"

using namespace Yoruna;
using Yoruna::Tools::DecodedStream;

namespace {

const char* const kUsage =
    "usage: yoruna-decode [OPTIONS] INPUT\n"
    "  --plugin PATH      plug-in module to load (default: the one beside this tool)\n"
    "  --list-codecs      list the plug-in's registrations and exit\n"
    "  --streams LIST     comma list of v, a, s or v:N, a:N, s:N (default: every stream)\n"
    "  --seek SECONDS     seek every selected stream before reading\n"
    "  --until SECONDS    stop a stream once its position reaches this time\n"
    "  --framemd5 FILE    per-item checksums in ffmpeg's framemd5 format ('-': stdout)\n"
    "  --video-out FILE   YUV4MPEG2 of the first selected video stream\n"
    "  --report FILE      JSON report per stream\n"
    "  --quiet            no progress, summary or FFmpeg log\n"
    "  -v N               verbose trace level\n";

// One item of --streams: a media letter and an optional ordinal among that media's streams.
struct StreamSelector {
    char media;
    int ordinal;  // -1: every stream of that media
    std::string text;
};

struct Options {
    std::string plugin;
    bool listCodecs = false;
    std::vector<StreamSelector> streams;  // empty: every stream
    std::optional<double> seek;
    std::optional<double> until;
    std::string framemd5;
    std::string videoOut;
    std::string report;
    bool quiet = false;
    int verbosity = 0;
    std::string input;
};

struct UsageError {
    std::string message;
};

std::vector<StreamSelector> ParseStreams(const std::string& list) {
    std::vector<StreamSelector> selectors;
    // Split by hand: every item counts, also an empty one at either end.
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const bool media =
            item.size() >= 1 && std::string("vas").find(item[0]) != std::string::npos;
        StreamSelector s{media ? item[0] : '?', -1, item};
        bool good = media && (item.size() == 1 || item[1] == ':');
        if (good && item.size() > 1) {
            // Digits only: no sign, no blanks, at most six of them.
            const std::string digits = item.substr(2);
            good = !digits.empty() && digits.size() <= 6 &&
                   digits.find_first_not_of("0123456789") == std::string::npos;
            if (good) {
                s.ordinal = std::stoi(digits);
            }
        }
        if (!good) {
            throw UsageError{"--streams: bad stream selector '" + item +
                             "' (use v, a, s, v:N, a:N or s:N, comma-separated)"};
        }
        selectors.push_back(s);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return selectors;
}

double ParseSeconds(const std::string& option, const char* text) {
    char* end = nullptr;
    const double value = strtod(text, &end);
    // Beyond this a time in microseconds no longer fits 64 bits.
    if (end == text || *end != '\0' || !(value >= 0) || value > 9.0e12) {
        throw UsageError{option + " needs a time in seconds, not '" + text + "'"};
    }
    return value;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            // An empty value would read as the option not given.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                throw UsageError{arg + " needs a value"};
            }
            return argv[++i];
        };
        if (arg == "--plugin") {
            o.plugin = value();
        } else if (arg == "--list-codecs") {
            o.listCodecs = true;
        } else if (arg == "--streams") {
            o.streams = ParseStreams(value());
        } else if (arg == "--seek") {
            o.seek = ParseSeconds(arg, value());
        } else if (arg == "--until") {
            o.until = ParseSeconds(arg, value());
        } else if (arg == "--framemd5") {
            o.framemd5 = value();
        } else if (arg == "--video-out") {
            o.videoOut = value();
        } else if (arg == "--report") {
            o.report = value();
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "-v") {
            const char* text = value();
            char* end = nullptr;
            const long level = strtol(text, &end, 10);
            if (end == text || *end != '\0' || level < 0 || level > 1000) {
                throw UsageError{std::string("-v needs a level, not '") + text + "'"};
            }
            o.verbosity = static_cast<int>(level);
        } else if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            throw UsageError{"unknown option " + arg + " (see --help)"};
        } else if (o.input.empty()) {
            o.input = arg;
        } else {
            throw UsageError{"more than one input given"};
        }
    }
    if (o.input.empty() && !o.listCodecs) {
        throw UsageError{"no input given (see --help)"};
    }
    // Two outputs on stdout would interleave.
    const int onStdout = (o.framemd5 == "-") + (o.videoOut == "-") + (o.report == "-");
    if (onStdout > 1) {
        throw UsageError{"only one of --framemd5, --video-out and --report can be '-'"};
    }
    return o;
}

char MediaLetter(MediaType media) {
    switch (media) {
        case MEDIA_TYPE_VIDEO:
            return 'v';
        case MEDIA_TYPE_AUDIO:
            return 'a';
        case MEDIA_TYPE_SUBTITLE:
        case MEDIA_TYPE_TEXT_SUBTITLE:
            return 's';
        default:
            return '?';
    }
}

// A FILE* for an output option: "-" is stdout, which stays open.
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        if (m_owned) {
            fclose(m_file);
        }
    }

    void Open(const std::string& option, const std::string& path) {
        m_path = path;
        if (path == "-") {
            m_file = stdout;
            return;
        }
        m_file = fopen(path.c_str(), "wb");
        if (m_file == nullptr) {
            throw UsageError{option + ": cannot write " + path + ": " + strerror(errno)};
        }
        m_owned = true;
    }

    FILE* Get() const { return m_file; }
    bool IsStdout() const { return m_file == stdout; }

    // Flushes (and closes a file of its own); a write that failed on the way throws.
    void Finish() {
        if (m_file == nullptr) {
            return;
        }
        bool ok = fflush(m_file) == 0 && ferror(m_file) == 0;
        if (m_owned) {
            ok = fclose(m_file) == 0 && ok;
            m_owned = false;
        }
        m_file = nullptr;
        if (!ok) {
            throw std::runtime_error("cannot write " + m_path);
        }
    }

  private:
    FILE* m_file = nullptr;
    bool m_owned = false;
    std::string m_path;
};

struct StreamRun {
    DecodedStream decoded;
    bool active = true;
    uint64_t items = 0;
    avTime firstStart = AV_NOPTS_VALUE;
    avTime lastEnd = AV_NOPTS_VALUE;
    std::optional<bool> seekVerdict;
};

avTime ToMicroseconds(double seconds) {
    return static_cast<avTime>(seconds * 1e6 + 0.5);
}

std::string FormatSeconds(avTime t) {
    if (t == AV_NOPTS_VALUE) {
        return "-";
    }
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(t) / 1e6);
    return buffer;
}

std::string JsonTime(avTime t) {
    return t == AV_NOPTS_VALUE ? "null" : std::to_string(t);
}

// The input streams that the selectors pick, in input order. A selector that picks nothing is a
// usage error: the user asked for a stream the input does not have.
std::vector<unsigned> SelectStreams(const Host::Demuxer& demuxer,
                                    const std::vector<StreamSelector>& selectors) {
    std::vector<unsigned> selected;
    std::vector<bool> used(selectors.size(), false);
    int ordinals[128] = {};
    for (unsigned i = 0; i < demuxer.GetStreamCount(); ++i) {
        const char letter = MediaLetter(demuxer.GetStream(i)->GetMediaType());
        const int ordinal = ordinals[static_cast<unsigned char>(letter)]++;
        bool pick = selectors.empty() && letter != '?';
        for (size_t k = 0; k < selectors.size(); ++k) {
            const StreamSelector& s = selectors[k];
            if (s.media == letter && (s.ordinal < 0 || s.ordinal == ordinal)) {
                pick = true;
                used[k] = true;
            }
        }
        if (pick) {
            selected.push_back(i);
        }
    }
    for (size_t k = 0; k < selectors.size(); ++k) {
        if (!used[k]) {
            throw UsageError{"--streams: the input has no stream '" + selectors[k].text + "'"};
        }
    }
    return selected;
}

std::string Report(const Options& options, const std::vector<StreamRun>& runs, double wall) {
    std::string json = "{\n  \"input\": " + Tools::JsonEscape(options.input) + ",\n";
    json += "  \"wall_time_s\": " + Tools::JsonNumber(wall) + ",\n  \"streams\": [";
    for (size_t i = 0; i < runs.size(); ++i) {
        const StreamRun& run = runs[i];
        const intrusive_ptr<const Conf::IFormatCodec> format =
            run.decoded.stream->GetFormatCodecBase();
        // In double: the times come from the input and their difference may not fit 64 bits.
        const double span =
            run.firstStart == AV_NOPTS_VALUE
                ? 0.0
                : (static_cast<double>(run.lastEnd) - static_cast<double>(run.firstStart)) / 1e6;
        json += i ? ",\n    {" : "\n    {";
        json += "\"index\": " + std::to_string(run.decoded.index);
        json += ", \"media\": " + Tools::JsonEscape(Tools::MediaName(run.decoded.media));
        json += ", \"codec\": " + Tools::JsonEscape(run.decoded.codec);
        json += ", \"format\": " +
                (format ? Tools::PropertyToJson(format->m_properties) : std::string("null"));
        json += ", \"items\": " + std::to_string(run.items);
        json += ", \"first_start\": " + JsonTime(run.firstStart);
        json += ", \"last_end\": " + JsonTime(run.lastEnd);
        json += ", \"seek\": ";
        json += run.seekVerdict ? (*run.seekVerdict ? "\"ok\"" : "\"failed\"") : "null";
        json += ", \"statistics\": " + Tools::PropertyToJson(run.decoded.stream->GetStatistic());
        json += ", \"wall_time_s\": " + Tools::JsonNumber(wall);
        json += ", \"speed\": " + Tools::JsonNumber(wall > 0 ? span / wall : 0.0) + "}";
    }
    json += runs.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return json;
}

// Everything after the plug-in is loaded. Usage errors are found before anything is decoded
// or any output file is created.
int Decode(Tools::Session& session, const Options& options) {
    try {
        session.Open(options.input);
    } catch (const Host::DemuxerException& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        throw UsageError{text ? *text : "cannot open input " + options.input};
    }
    const Host::Demuxer& demuxer = *session.GetDemuxer();
    const AVFormatContext* input = demuxer.GetFormatContext();
    const std::vector<unsigned> selected = SelectStreams(demuxer, options.streams);

    std::vector<StreamRun> runs;
    for (unsigned i : selected) {
        StreamRun run;
        run.decoded = session.CreateStream(i);
        if (!run.decoded.stream) {
            fprintf(stderr, "stream %u (%s %s): no decoder registered, skipped\n", i,
                    Tools::MediaName(run.decoded.media), run.decoded.codec.c_str());
            continue;
        }
        runs.push_back(std::move(run));
    }

    // The video stream written to --video-out, checked before anything is decoded.
    const StreamRun* y4mRun = nullptr;
    AVRational y4mRate{25, 1};
    std::vector<Tools::FrameMD5Writer::VideoStream> md5Streams;
    for (const StreamRun& run : runs) {
        if (run.decoded.media != MEDIA_TYPE_VIDEO) {
            continue;
        }
        const auto* video = dynamic_cast<const Proc::IStreamVideo*>(run.decoded.stream.get());
        const intrusive_ptr<const Conf::IFormatCodecVideo> format =
            video != nullptr ? video->GetFormatCodec() : nullptr;
        if (!format) {
            throw std::runtime_error("the decoder of stream " + std::to_string(run.decoded.index) +
                                     " describes no video");
        }
        const AVStream* st = input->streams[run.decoded.index];
        long long num = 0, den = 0;
        GetStreamAspect(st, num, den);
        md5Streams.push_back(
            {run.decoded.index,
             static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_WIDTH].GetInt64()),
             static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_HEIGHT].GetInt64()),
             AVRational{static_cast<int>(num), static_cast<int>(den)}});
        if (!options.videoOut.empty() && y4mRun == nullptr) {
            const AVPixelFormat pixfmt =
                Proc::PixelFormatFFMPEGFromYoruna(format->GetPixelFormat());
            if (Tools::Y4MWriter::ColorSpaceTag(pixfmt) == nullptr) {
                const char* name = av_get_pix_fmt_name(pixfmt);
                throw UsageError{std::string("--video-out: y4m cannot carry pixel format ") +
                                 (name ? name : "none") + " of stream " +
                                 std::to_string(run.decoded.index)};
            }
            y4mRun = &run;
            if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
                y4mRate = st->avg_frame_rate;
            } else if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) {
                y4mRate = st->r_frame_rate;
            }
        }
    }
    if (!options.videoOut.empty() && y4mRun == nullptr) {
        throw UsageError{"--video-out: no video stream is decoded"};
    }

    OutputFile md5File, videoFile, reportFile;
    if (!options.framemd5.empty()) {
        md5File.Open("--framemd5", options.framemd5);
    }
    if (!options.videoOut.empty()) {
        videoFile.Open("--video-out", options.videoOut);
    }
    if (!options.report.empty()) {
        reportFile.Open("--report", options.report);
    }
    Tools::FrameMD5Writer md5(md5File.Get());
    Tools::Y4MWriter y4m(videoFile.Get());

    if (options.seek) {
        // The verdicts share stdout with checksums (which follow them), never with video or JSON.
        FILE* verdicts = videoFile.IsStdout() || reportFile.IsStdout() ? stderr : stdout;
        const avTime target = ToMicroseconds(*options.seek);
        for (StreamRun& run : runs) {
            run.decoded.stream->RequestSeek(target, nullptr);
        }
        for (StreamRun& run : runs) {
            run.decoded.stream->DoSeek();
        }
        for (StreamRun& run : runs) {
            run.seekVerdict = run.decoded.stream->GetSeekResult();
            fprintf(verdicts, "seek %u: %s\n", run.decoded.index,
                    *run.seekVerdict ? "ok" : "failed");
        }
        fflush(verdicts);
    }
    if (md5File.Get() != nullptr) {
        md5.WriteHeader(md5Streams);
    }

    const avTime until = options.until ? ToMicroseconds(*options.until) : AV_NOPTS_VALUE;
    if (until != AV_NOPTS_VALUE) {
        // A stream that starts at or after the limit delivers nothing. The position query reads
        // the first item ahead; the first Read returns it.
        for (StreamRun& run : runs) {
            const avTime position = run.decoded.stream->GetPosition();
            if (position != AV_NOPTS_VALUE && position >= until) {
                run.active = false;
            }
        }
    }

    const bool progress = !options.quiet && isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    auto lastProgress = started;
    for (;;) {
        // Pull from the stream that lags most, so the demuxer's queues stay short.
        StreamRun* next = nullptr;
        for (StreamRun& run : runs) {
            if (run.active && (next == nullptr || run.lastEnd < next->lastEnd)) {
                next = &run;
            }
        }
        if (next == nullptr) {
            break;
        }
        const intrusive_ptr<IData> item = next->decoded.stream->ReadStream();
        if (!item) {
            next->active = false;
            continue;
        }
        ++next->items;
        if (next->firstStart == AV_NOPTS_VALUE) {
            next->firstStart = item->GetTime();
        }
        // Times come from the input: the end saturates instead of overflowing.
        next->lastEnd = Time::SaturatingAdd(item->GetTime(), item->GetDuration());
        if (const auto* picture = dynamic_cast<const IDataVideo*>(item.get())) {
            if (md5File.Get() != nullptr && !md5.WriteVideo(next->decoded.index, *picture)) {
                throw std::runtime_error("cannot write " + options.framemd5);
            }
            if (next == y4mRun && !y4m.Write(*picture, y4mRate)) {
                throw std::runtime_error("cannot write " + options.videoOut);
            }
        }
        if (until != AV_NOPTS_VALUE && next->lastEnd >= until) {
            next->active = false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - lastProgress > std::chrono::milliseconds(200)) {
            const double wall = std::chrono::duration<double>(now - started).count();
            fprintf(stderr, "\r  position %s s  speed %.1fx   ",
                    FormatSeconds(next->lastEnd).c_str(),
                    wall > 0 ? static_cast<double>(next->lastEnd) / 1e6 / wall : 0.0);
            lastProgress = now;
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (progress) {
        fputs("\r\033[K", stderr);
    }
    md5File.Finish();
    videoFile.Finish();

    if (!options.quiet) {
        for (const StreamRun& run : runs) {
            fprintf(stderr, "stream %u (%s %s): %llu items, %s s to %s s\n", run.decoded.index,
                    Tools::MediaName(run.decoded.media), run.decoded.codec.c_str(),
                    static_cast<unsigned long long>(run.items),
                    FormatSeconds(run.firstStart).c_str(), FormatSeconds(run.lastEnd).c_str());
        }
    }
    if (reportFile.Get() != nullptr) {
        fputs(Report(options, runs, wall).c_str(), reportFile.Get());
        reportFile.Finish();
    }
    return 0;
}

int Run(const Options& options) {
    FLAGS_v = options.verbosity;
    if (options.quiet) {
        // FFmpeg's own complaints about damaged data are part of what --quiet silences.
        av_log_set_level(AV_LOG_QUIET);
    }
    Tools::Session session(options.plugin.empty() ? Tools::PluginModule::DefaultPath()
                                                  : options.plugin);
    if (options.listCodecs) {
        for (const auto& e : session.GetRegistry().GetEntries()) {
            printf("%s\t%s\t%s\n", Tools::MediaName(e.media), e.codec.c_str(), e.impl.c_str());
        }
        return fflush(stdout) == 0 && ferror(stdout) == 0 ? 0 : 1;
    }
    // A failure is reported here, while the session and the module it loaded still exist: the
    // code of an exception that the plug-in threw lives in the module.
    try {
        return Decode(session, options);
    } catch (const UsageError&) {
        throw;
    } catch (const boost::exception& e) {
        fprintf(stderr, "yoruna-decode: decoding failed\n%s",
                boost::diagnostic_information(e).c_str());
    } catch (const std::exception& e) {
        fprintf(stderr, "yoruna-decode: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "yoruna-decode: decoding failed with an unknown exception\n");
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const UsageError& e) {
        // One line: what was wrong.
        fprintf(stderr, "yoruna-decode: %s\n", e.message.c_str());
        return 2;
    } catch (const Tools::PluginError& e) {
        fprintf(stderr, "yoruna-decode: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        // Only host-side types get here (a failed registration is converted by the session).
        fprintf(stderr, "yoruna-decode: %s\n", e.what());
        return 1;
    }
}
