// Decoding speed and peak memory of the plug-in against a bare libavcodec loop and against
// FFmpeg's own command, on the same inputs.
//
//   decode_bench [--rounds N] [--tool PATH] [--plugin PATH] [--ffmpeg PATH] INPUT...
//
// For each input the first video stream is decoded by these commands, each a process of its own,
// so that its wall time, CPU time and peak RSS are its own:
//   tool     yoruna-decode --quiet --streams v:0 INPUT, as a user runs it;
//   copy     decode_loop copy: a send/receive loop (threads=auto) that copies each picture once
//            into memory recycled from a pool, what any user of libavcodec pays for a picture
//            of his own;
//   convert  decode_loop convert: the same loop converting each picture into the plug-in's
//            output format as the plug-in converts it (its flags, libswscale's slice threads,
//            sws_scale_frame; only where the plug-in converts);
//   ffmpeg   ffmpeg -i INPUT -map 0:v:0 -pix_fmt <the plug-in's output format> -f null -.
// The commands of one input run in turn, round after round (each round starting with the next
// command), after one warm-up round that is not counted, so that a change of the machine's load
// touches all of them alike. The table gives the medians: seconds, the ratios of the tool to the
// others (the median of the ratios of each round) and peak memory (the loop's is that of the
// conversion loop where there is one), with the tool's over the loop's.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "Bench/BareLoop.h"
#include "Host/MediaTypes/Data.h"
#include "Tools/yoruna-decode/Session.h"

using namespace Yoruna;
using Bench::BareLoop;

namespace {

// The format of the pictures the bare loop decodes and of those the plug-in delivers.
struct Formats {
    AVPixelFormat decoded = AV_PIX_FMT_NONE;
    AVPixelFormat delivered = AV_PIX_FMT_NONE;
};

Formats DecodeFirstPictures(const std::string& plugin, const std::string& path) {
    Formats formats;
    AVPixelFormat decoded = AV_PIX_FMT_NONE;
    BareLoop(path, [&](const AVFrame& f) {
        if (decoded == AV_PIX_FMT_NONE) {
            decoded = static_cast<AVPixelFormat>(f.format);
        }
    });
    formats.decoded = decoded;
    Tools::Session session(plugin);
    session.Open(path);
    for (unsigned i = 0; i < session.GetDemuxer()->GetStreamCount(); ++i) {
        if (session.GetDemuxer()->GetStream(i)->GetMediaType() != MEDIA_TYPE_VIDEO) {
            continue;
        }
        Tools::DecodedStream decoded = session.CreateStream(i);
        if (decoded.stream) {
            const intrusive_ptr<IData> item = decoded.stream->ReadStream();
            const IDataVideo* picture = dynamic_cast<const IDataVideo*>(item.get());
            if (picture != nullptr) {
                formats.delivered = static_cast<AVPixelFormat>(picture->GetAVFrame()->format);
            }
        }
        break;
    }
    return formats;
}

// DecodeFirstPictures in a child process: the benchmark's own process stays small, since a
// child's peak RSS counts the parent's pages it starts with.
Formats FindFormats(const std::string& plugin, const std::string& path) {
    Formats formats;
    int fds[2];
    if (pipe(fds) != 0) {
        return formats;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Formats found = DecodeFirstPictures(plugin, path);
        const bool written = write(fds[1], &found, sizeof found) == sizeof found;
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        Formats found;
        if (read(fds[0], &found, sizeof found) == sizeof found) {
            formats = found;
        }
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return formats;
}

struct Sample {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds
    double peakMiB = 0;
    bool ok = false;
};

// Runs the command as a child process with its output thrown away.
Sample Run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    Sample s;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        return s;
    }
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return s;
    }
    s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
            usage.ru_stime.tv_usec / 1e6;
    s.peakMiB = usage.ru_maxrss / 1024.0;
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Variant {
    std::string name;
    std::vector<std::string> command;
    std::vector<Sample> samples;
};

std::string SelfPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, length) : std::string("decode_bench");
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Usage() {
    fprintf(stderr,
            "usage: decode_bench [--rounds N] [--tool PATH] [--plugin PATH] [--ffmpeg PATH] "
            "INPUT...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    const std::string self = SelfPath();
    const std::string binDir = self.substr(0, self.find_last_of('/') + 1);
    std::string tool = binDir + "yoruna-decode";
    const std::string loop = binDir + "decode_loop";
    std::string plugin = Tools::PluginModule::DefaultPath();
    std::string ffmpeg = "/usr/bin/ffmpeg";
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--rounds") {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (i + 1 < argc && arg == "--tool") {
            tool = argv[++i];
        } else if (i + 1 < argc && arg == "--plugin") {
            plugin = argv[++i];
        } else if (i + 1 < argc && arg == "--ffmpeg") {
            ffmpeg = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage();
        } else {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty()) {
        return Usage();
    }
    av_log_set_level(AV_LOG_QUIET);

    struct Row {
        std::string input;
        Formats formats;
        std::vector<Variant> variants;
    };
    std::vector<Row> rows;
    for (const std::string& input : inputs) {
        Row row;
        row.input = input;
        row.formats = FindFormats(plugin, input);
        if (row.formats.decoded == AV_PIX_FMT_NONE || row.formats.delivered == AV_PIX_FMT_NONE) {
            fprintf(stderr, "%s: no video decoded\n", input.c_str());
            return 1;
        }
        const std::string output = av_get_pix_fmt_name(row.formats.delivered);
        row.variants.push_back(
            {"tool", {tool, "--quiet", "--plugin", plugin, "--streams", "v:0", input}, {}});
        row.variants.push_back({"copy", {loop, "copy", input}, {}});
        if (row.formats.decoded != row.formats.delivered) {
            row.variants.push_back({"convert", {loop, "convert:" + output, input}, {}});
        }
        row.variants.push_back({"ffmpeg",
                                {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                 input, "-map", "0:v:0", "-pix_fmt", output, "-f", "null", "-"},
                                {}});
        // Round 0 warms the page cache and is not counted. Each round starts with another
        // command, so that none always follows the same one.
        for (int round = 0; round <= rounds; ++round) {
            for (size_t i = 0; i < row.variants.size(); ++i) {
                Variant& v = row.variants[(i + round) % row.variants.size()];
                const Sample s = Run(v.command);
                if (!s.ok) {
                    fprintf(stderr, "%s: %s failed\n", input.c_str(), v.name.c_str());
                    return 1;
                }
                if (round > 0) {
                    v.samples.push_back(s);
                }
                fprintf(stderr, "%s round %d %-8s %.3f s wall %.3f s cpu %.1f MiB\n",
                        BaseName(input).c_str(), round, v.name.c_str(), s.wall, s.cpu, s.peakMiB);
            }
        }
        rows.push_back(std::move(row));
    }

    // Medians of one figure of one variant, and of the tool's figure over another's per round.
    auto median = [](const Variant& v, double Sample::*figure) {
        std::vector<double> values;
        for (const Sample& s : v.samples) {
            values.push_back(s.*figure);
        }
        return Median(values);
    };
    auto ratio = [](const Variant& tool, const Variant& other, double Sample::*figure) {
        std::vector<double> values;
        for (size_t i = 0; i < tool.samples.size() && i < other.samples.size(); ++i) {
            values.push_back(tool.samples[i].*figure / other.samples[i].*figure);
        }
        return Median(values);
    };
    auto find = [](const Row& row, const char* name) -> const Variant* {
        for (const Variant& v : row.variants) {
            if (v.name == name) {
                return &v;
            }
        }
        return nullptr;
    };

    printf(
        "%d rounds, medians; wall seconds; ratios: the tool's wall (cpu) time over the other's\n",
        rounds);
    printf(
        "| file | decoded -> delivered | tool s | copy s | convert s | ffmpeg s | tool/copy | "
        "tool/convert | tool/ffmpeg | peak MiB tool / loop / ffmpeg (tool/loop) |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const Variant& tool = *find(row, "tool");
        const Variant& copy = *find(row, "copy");
        const Variant* convert = find(row, "convert");
        const Variant& ff = *find(row, "ffmpeg");
        const double loopPeak = median(convert ? *convert : copy, &Sample::peakMiB);
        char convertSeconds[32] = "-";
        char convertRatio[32] = "-";
        if (convert != nullptr) {
            snprintf(convertSeconds, sizeof convertSeconds, "%.3f",
                     median(*convert, &Sample::wall));
            snprintf(convertRatio, sizeof convertRatio, "%.3f (%.2f)",
                     ratio(tool, *convert, &Sample::wall), ratio(tool, *convert, &Sample::cpu));
        }
        printf(
            "| %s | %s -> %s | %.3f | %.3f | %s | %.3f | %.3f (%.2f) | %s | %.3f (%.2f) | %.1f / "
            "%.1f / %.1f (%.3f) |\n",
            BaseName(row.input).c_str(), av_get_pix_fmt_name(row.formats.decoded),
            av_get_pix_fmt_name(row.formats.delivered), median(tool, &Sample::wall),
            median(copy, &Sample::wall), convertSeconds, median(ff, &Sample::wall),
            ratio(tool, copy, &Sample::wall), ratio(tool, copy, &Sample::cpu), convertRatio,
            ratio(tool, ff, &Sample::wall), ratio(tool, ff, &Sample::cpu),
            median(tool, &Sample::peakMiB), loopPeak, median(ff, &Sample::peakMiB),
            median(tool, &Sample::peakMiB) / loopPeak);
    }
    return 0;
}
