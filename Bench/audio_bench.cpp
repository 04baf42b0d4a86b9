// Audio decoding speed of the plug-in against a bare libavcodec loop on the same input.
//
//   audio_bench INPUT [ROUNDS] [PLUGIN]     both variants, alternated, and their ratio
//   audio_bench --only copy|plugin INPUT     one variant once (for timing whole processes)
//
// "copy" is a send/receive loop over the input's first audio stream that copies each frame's
// samples once into a buffer recycled from a pool: what any user of libavcodec pays to keep the
// audio. "plugin" reads the first audio stream through the plug-in's decoded stream exactly as
// yoruna-decode does (demuxer, decoder, FIFOs, blocks, resampler). Each round runs each variant in
// a child process, so that its wall time and peak RSS are its own; the table gives the medians
// and the median of the per-round ratios.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include "Bench/BareLoop.h"
#include "Proc/FFWrapper/SafeTypes.h"
#include "Tools/yoruna-decode/Session.h"

using namespace Yoruna;

namespace {

// Samples per channel decoded from the first audio stream, each frame's copied once.
long CopyLoop(const std::string& path) {
    Proc::SafeAVBufferPool pool;
    int poolSize = 0;
    std::vector<uint8_t*> planes;
    long samples = 0;
    const long frames = Bench::BareLoop(
        path,
        [&](const AVFrame& frame) {
            const AVSampleFormat format = static_cast<AVSampleFormat>(frame.format);
            const int channels = frame.ch_layout.nb_channels;
            const int size =
                av_samples_get_buffer_size(nullptr, channels, frame.nb_samples, format, 1);
            if (size > 0) {
                if (!pool || size > poolSize) {
                    pool.reset(av_buffer_pool_init(size, nullptr));
                    poolSize = size;
                }
                Proc::SafeAVBuffer buffer(av_buffer_pool_get(pool.get()));
                planes.resize(channels);
                av_samples_fill_arrays(planes.data(), nullptr, buffer->data, channels,
                                       frame.nb_samples, format, 1);
                av_samples_copy(planes.data(), frame.extended_data, 0, 0, frame.nb_samples,
                                channels, format);
            }
            samples += frame.nb_samples;
        },
        AVMEDIA_TYPE_AUDIO);
    return frames < 0 ? -1 : samples;
}

// Samples per channel of the first audio stream through the plug-in, fillers included.
long ThroughPlugin(const std::string& plugin, const std::string& path) {
    Tools::Session session(plugin);
    session.Open(path);
    for (unsigned i = 0; i < session.GetDemuxer()->GetStreamCount(); ++i) {
        if (session.GetDemuxer()->GetStream(i)->GetMediaType() != MEDIA_TYPE_AUDIO) {
            continue;
        }
        Tools::DecodedStream decoded = session.CreateStream(i);
        auto* audio = dynamic_cast<Proc::IStreamAudio*>(decoded.stream.get());
        if (audio == nullptr) {
            return -1;
        }
        long samples = 0;
        while (const intrusive_ptr<IDataAudio> block = audio->Read()) {
            samples += block->GetSampleCount();
        }
        return samples;
    }
    return -1;
}

struct Sample {
    double seconds;
    long peakKiB;
    long samples;
};

// Runs `work` in a child process; its wall time, peak RSS and result come back.
Sample RunChild(const std::function<long()>& work) {
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        exit(1);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto start = std::chrono::steady_clock::now();
        const long samples = work();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Sample s{seconds, 0, samples};
        const ssize_t written = write(fds[1], &s, sizeof s);
        _exit(written == sizeof s ? 0 : 1);
    }
    close(fds[1]);
    Sample s{0, 0, -1};
    if (read(fds[0], &s, sizeof s) != sizeof s) {
        s.samples = -1;
    }
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    s.peakKiB = usage.ru_maxrss;
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--only") == 0) {
        const std::string variant = argv[2];
        const long samples = variant == "copy" ? CopyLoop(argv[3])
                             : variant == "plugin"
                                 ? ThroughPlugin(Tools::PluginModule::DefaultPath(), argv[3])
                                 : -2;
        if (samples == -2) {
            fprintf(stderr, "unknown variant %s\n", variant.c_str());
            return 2;
        }
        printf("%ld samples\n", samples);
        return samples < 0 ? 1 : 0;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: audio_bench INPUT [ROUNDS] [PLUGIN] | --only copy|plugin INPUT\n");
        return 2;
    }
    const std::string input = argv[1];
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const std::string plugin = argc > 3 ? argv[3] : Tools::PluginModule::DefaultPath();

    struct Variant {
        const char* name;
        std::function<long()> work;
        std::vector<double> seconds;
        std::vector<double> peaks;
        long samples = 0;
    };
    std::vector<Variant> variants;
    variants.push_back({"copy", [&] { return CopyLoop(input); }, {}, {}});
    variants.push_back({"plugin", [&] { return ThroughPlugin(plugin, input); }, {}, {}});

    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        for (Variant& v : variants) {
            const Sample s = RunChild(v.work);
            if (s.samples < 0) {
                fprintf(stderr, "%s failed\n", v.name);
                return 1;
            }
            v.seconds.push_back(s.seconds);
            v.peaks.push_back(static_cast<double>(s.peakKiB));
            v.samples = s.samples;
            fprintf(stderr, "round %d %-7s %.3f s  %ld samples  peak %ld KiB\n", round + 1, v.name,
                    s.seconds, s.samples, s.peakKiB);
        }
        ratios.push_back(variants[1].seconds.back() / variants[0].seconds.back());
    }
    printf("%-8s %10s %12s %10s\n", "variant", "median s", "samples", "peak MiB");
    for (const Variant& v : variants) {
        printf("%-8s %10.3f %12ld %10.1f\n", v.name, Median(v.seconds), v.samples,
               Median(v.peaks) / 1024.0);
    }
    printf("plugin / copy = %.3f (median of the rounds' ratios)\n", Median(ratios));
    return 0;
}
