// yoruna-decode: decodes an input through the decoder plug-in, as a host does, and writes what
// came out (framemd5 checksums, YUV4MPEG2 video, a JSON report).
//
// Exit status: 0 done; 1 a decode or open failure (the exception's diagnostic on stderr);
// 2 bad usage or an unreadable input.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "Host/ConfInt/FormatCodec.h"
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
    "  --quiet            no progress or summary\n"
    "  -v N               verbose trace level\n";

struct Options {
    std::string plugin;
    bool listCodecs = false;
    std::string streams;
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
            if (i + 1 >= argc) {
                throw UsageError{arg + " needs a value"};
            }
            return argv[++i];
        };
        if (arg == "--plugin") {
            o.plugin = value();
        } else if (arg == "--list-codecs") {
            o.listCodecs = true;
        } else if (arg == "--streams") {
            o.streams = value();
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
            throw UsageError{"unknown option " + arg};
        } else if (o.input.empty()) {
            o.input = arg;
        } else {
            throw UsageError{"more than one input given"};
        }
    }
    if (o.input.empty() && !o.listCodecs) {
        throw UsageError{"no input given"};
    }
    return o;
}

// One item of --streams: a media letter and an optional ordinal among that media's streams.
struct StreamSelector {
    char media;
    int ordinal;  // -1: every stream of that media
};

std::vector<StreamSelector> ParseStreams(const std::string& list) {
    std::vector<StreamSelector> selectors;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty() || std::string("vas").find(item[0]) == std::string::npos ||
            (item.size() > 1 && item[1] != ':')) {
            throw UsageError{"bad stream selector '" + item + "' (use v, a, s, v:N, a:N, s:N)"};
        }
        StreamSelector s{item[0], -1};
        if (item.size() > 1) {
            char* end = nullptr;
            const long n = strtol(item.c_str() + 2, &end, 10);
            if (item.size() == 2 || *end != '\0' || n < 0 || n > 100000) {
                throw UsageError{"bad stream selector '" + item + "'"};
            }
            s.ordinal = static_cast<int>(n);
        }
        selectors.push_back(s);
    }
    return selectors;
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
struct OutputFile {
    FILE* file = nullptr;
    bool owned = false;
    ~OutputFile() {
        if (owned && file != nullptr) {
            fclose(file);
        }
    }
    void Open(const std::string& path) {
        if (path == "-") {
            file = stdout;
            return;
        }
        file = fopen(path.c_str(), "wb");
        owned = file != nullptr;
        if (file == nullptr) {
            throw UsageError{"cannot write " + path + ": " + strerror(errno)};
        }
    }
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

int Run(const Options& options) {
    FLAGS_v = options.verbosity;
    Tools::Session session(options.plugin.empty() ? Tools::PluginModule::DefaultPath()
                                                  : options.plugin);
    if (options.listCodecs) {
        for (const auto& e : session.GetRegistry().GetEntries()) {
            printf("%s\t%s\t%s\n", Tools::MediaName(e.media), e.codec.c_str(), e.impl.c_str());
        }
        return 0;
    }

    OutputFile md5File, videoFile, reportFile;
    if (!options.framemd5.empty()) {
        md5File.Open(options.framemd5);
    }
    if (!options.videoOut.empty()) {
        videoFile.Open(options.videoOut);
    }
    if (!options.report.empty()) {
        reportFile.Open(options.report);
    }

    try {
        session.Open(options.input);
    } catch (const Host::DemuxerException& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        fprintf(stderr, "yoruna-decode: %s\n", text ? text->c_str() : "cannot open input");
        return 2;
    }

    const std::vector<StreamSelector> selectors = ParseStreams(options.streams);
    const AVFormatContext* input = session.GetDemuxer()->GetFormatContext();
    std::vector<StreamRun> runs;
    int ordinals[128] = {};
    for (unsigned i = 0; i < session.GetDemuxer()->GetStreamCount(); ++i) {
        const MediaType media = session.GetDemuxer()->GetStream(i)->GetMediaType();
        const char letter = MediaLetter(media);
        const int ordinal = ordinals[static_cast<unsigned char>(letter)]++;
        bool selected = selectors.empty() && letter != '?';
        for (const StreamSelector& s : selectors) {
            selected = selected || (s.media == letter && (s.ordinal < 0 || s.ordinal == ordinal));
        }
        if (!selected) {
            continue;
        }
        StreamRun run;
        run.decoded = session.CreateStream(i);
        if (!run.decoded.stream) {
            fprintf(stderr, "stream %u (%s %s): no decoder registered, skipped\n", i,
                    Tools::MediaName(media), run.decoded.codec.c_str());
            continue;
        }
        runs.push_back(std::move(run));
    }

    // The video stream written to --video-out, checked before anything is decoded.
    StreamRun* y4mRun = nullptr;
    AVRational y4mRate{25, 1};
    std::vector<Tools::FrameMD5Writer::VideoStream> md5Streams;
    for (StreamRun& run : runs) {
        if (run.decoded.media != MEDIA_TYPE_VIDEO) {
            continue;
        }
        auto* video = dynamic_cast<Proc::IStreamVideo*>(run.decoded.stream.get());
        const intrusive_ptr<const Conf::IFormatCodecVideo> format = video->GetFormatCodec();
        const AVStream* st = input->streams[run.decoded.index];
        long long num = 0, den = 0;
        GetStreamAspect(st, num, den);
        md5Streams.push_back(
            {run.decoded.index,
             static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_WIDTH].GetInt64()),
             static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_HEIGHT].GetInt64()),
             AVRational{static_cast<int>(num), static_cast<int>(den)}});
        if (videoFile.file != nullptr && y4mRun == nullptr) {
            const AVPixelFormat pixfmt =
                Proc::PixelFormatFFMPEGFromYoruna(format->GetPixelFormat());
            if (Tools::Y4MWriter::ColorSpaceTag(pixfmt) == nullptr) {
                const char* name = av_get_pix_fmt_name(pixfmt);
                fprintf(stderr, "yoruna-decode: --video-out: y4m cannot carry pixel format %s\n",
                        name ? name : "none");
                return 2;
            }
            y4mRun = &run;
            if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
                y4mRate = st->avg_frame_rate;
            } else if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) {
                y4mRate = st->r_frame_rate;
            }
        }
    }
    if (videoFile.file != nullptr && y4mRun == nullptr) {
        fprintf(stderr, "yoruna-decode: --video-out: no video stream is decoded\n");
        return 2;
    }
    Tools::FrameMD5Writer md5(md5File.file);
    if (md5File.file != nullptr) {
        md5.WriteHeader(md5Streams);
    }
    Tools::Y4MWriter y4m(videoFile.file);

    if (options.seek) {
        const avTime target = ToMicroseconds(*options.seek);
        for (StreamRun& run : runs) {
            run.decoded.stream->RequestSeek(target, nullptr);
        }
        for (StreamRun& run : runs) {
            run.decoded.stream->DoSeek();
        }
        for (StreamRun& run : runs) {
            run.seekVerdict = run.decoded.stream->GetSeekResult();
            printf("seek %u: %s\n", run.decoded.index, *run.seekVerdict ? "ok" : "failed");
        }
        fflush(stdout);
    }

    const bool progress = !options.quiet && isatty(STDERR_FILENO);
    const avTime until = options.until ? ToMicroseconds(*options.until) : AV_NOPTS_VALUE;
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
        next->lastEnd = item->GetTime() + item->GetDuration();
        if (const auto* picture = dynamic_cast<const IDataVideo*>(item.get())) {
            if (md5File.file != nullptr && !md5.WriteVideo(next->decoded.index, *picture)) {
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

    if (!options.quiet) {
        for (const StreamRun& run : runs) {
            fprintf(stderr, "stream %u (%s %s): %llu items, %s s to %s s\n", run.decoded.index,
                    Tools::MediaName(run.decoded.media), run.decoded.codec.c_str(),
                    static_cast<unsigned long long>(run.items),
                    FormatSeconds(run.firstStart).c_str(), FormatSeconds(run.lastEnd).c_str());
        }
    }
    if (reportFile.file != nullptr) {
        std::string json = "{\n  \"input\": " + Tools::JsonEscape(options.input) + ",\n";
        json += "  \"wall_time_s\": " + std::to_string(wall) + ",\n  \"streams\": [";
        for (size_t i = 0; i < runs.size(); ++i) {
            const StreamRun& run = runs[i];
            const intrusive_ptr<const Conf::IFormatCodec> format =
                run.decoded.stream->GetFormatCodecBase();
            const double span = run.firstStart == AV_NOPTS_VALUE
                                    ? 0.0
                                    : static_cast<double>(run.lastEnd - run.firstStart) / 1e6;
            json += i ? ",\n    {" : "\n    {";
            json += "\"index\": " + std::to_string(run.decoded.index);
            json += ", \"media\": " + Tools::JsonEscape(Tools::MediaName(run.decoded.media));
            json += ", \"codec\": " + Tools::JsonEscape(run.decoded.codec);
            json += ", \"format\": " + Tools::PropertyToJson(format->m_properties);
            json += ", \"items\": " + std::to_string(run.items);
            json += ", \"first_start\": " + JsonTime(run.firstStart);
            json += ", \"last_end\": " + JsonTime(run.lastEnd);
            json += ", \"seek\": ";
            json += run.seekVerdict ? (*run.seekVerdict ? "\"ok\"" : "\"failed\"") : "null";
            json +=
                ", \"statistics\": " + Tools::PropertyToJson(run.decoded.stream->GetStatistic());
            json += ", \"wall_time_s\": " + std::to_string(wall);
            json += ", \"speed\": " + std::to_string(wall > 0 ? span / wall : 0.0) + "}";
        }
        json += "\n  ]\n}\n";
        fputs(json.c_str(), reportFile.file);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    Options options;
    try {
        options = ParseOptions(argc, argv);
        return Run(options);
    } catch (const UsageError& e) {
        fprintf(stderr, "yoruna-decode: %s\n%s", e.message.c_str(), kUsage);
        return 2;
    } catch (const boost::exception& e) {
        fprintf(stderr, "yoruna-decode: decoding failed\n%s\n",
                boost::diagnostic_information(e).c_str());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "yoruna-decode: %s\n", e.what());
        return 1;
    }
}
