// Decoding speed of the plug-in against a bare libavcodec loop on the same input.
//
//   decode_bench INPUT [ROUNDS]
//
// Variants, alternated round by round, each run in a child process so that its peak memory is
// its own: "plugin" decodes the first video stream through the plug-in exactly as yoruna-decode
// does; "bare" is a send/receive loop with threads=auto that touches no picture; "bare+copy" is
// the same loop copying every picture once into a buffer reused from a pool. Prints the median
// wall time and peak RSS of each, and the ratios of the plug-in to both loops.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "Proc/FFWrapper/SafeTypes.h"
#include "Tools/yoruna-decode/Session.h"

using namespace Yoruna;

namespace {

// Decodes every picture of the input's best video stream; `onFrame` sees each one.
long BareLoop(const std::string& path, const std::function<void(const AVFrame&)>& onFrame) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        return -1;
    }
    Proc::SafeAVFormatContext input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        return -1;
    }
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0) {
        return -1;
    }
    Proc::SafeAVCodecContext ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), input->streams[index]->codecpar);
    ctx->pkt_timebase = input->streams[index]->time_base;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "threads", "auto", 0);
    const int opened = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return -1;
    }
    Proc::SafeAVPacket packet(av_packet_alloc());
    Proc::SafeAVFrame frame(av_frame_alloc());
    long frames = 0;
    auto receive = [&]() {
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            onFrame(*frame);
            av_frame_unref(frame.get());
            ++frames;
        }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(ctx.get(), packet.get());
            receive();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    return frames;
}

long BareWithCopy(const std::string& path) {
    Proc::SafeAVBufferPool pool;
    int poolSize = 0;
    return BareLoop(path, [&](const AVFrame& f) {
        const AVPixelFormat format = static_cast<AVPixelFormat>(f.format);
        const int size = av_image_get_buffer_size(format, f.width, f.height, 64);
        if (!pool || size != poolSize) {
            pool.reset(av_buffer_pool_init(size, nullptr));
            poolSize = size;
        }
        Proc::SafeAVBuffer buffer(av_buffer_pool_get(pool.get()));
        uint8_t* data[4];
        int linesize[4];
        av_image_fill_arrays(data, linesize, buffer->data, format, f.width, f.height, 64);
        av_image_copy(data, linesize, const_cast<const uint8_t**>(f.data), f.linesize, format,
                      f.width, f.height);
    });
}

long ThroughPlugin(const std::string& plugin, const std::string& path) {
    Tools::Session session(plugin);
    session.Open(path);
    long items = 0;
    for (unsigned i = 0; i < session.GetDemuxer()->GetStreamCount(); ++i) {
        if (session.GetDemuxer()->GetStream(i)->GetMediaType() != MEDIA_TYPE_VIDEO) {
            continue;
        }
        Tools::DecodedStream decoded = session.CreateStream(i);
        if (!decoded.stream) {
            return -1;
        }
        while (decoded.stream->ReadStream()) {
            ++items;
        }
        break;
    }
    return items;
}

struct Sample {
    double seconds;
    long peakKiB;
    long items;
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
        const long items = work();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Sample s{seconds, 0, items};
        ssize_t written = write(fds[1], &s, sizeof s);
        _exit(written == sizeof s ? 0 : 1);
    }
    close(fds[1]);
    Sample s{0, 0, -1};
    if (read(fds[0], &s, sizeof s) != sizeof s) {
        s.items = -1;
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
    if (argc < 2) {
        fprintf(stderr, "usage: decode_bench INPUT [ROUNDS] [PLUGIN]\n");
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
        long items = 0;
    };
    std::vector<Variant> variants;
    variants.push_back({"bare", [&] { return BareLoop(input, [](const AVFrame&) {}); }, {}, {}});
    variants.push_back({"bare+copy", [&] { return BareWithCopy(input); }, {}, {}});
    variants.push_back({"plugin", [&] { return ThroughPlugin(plugin, input); }, {}, {}});

    for (int round = 0; round < rounds; ++round) {
        for (Variant& v : variants) {
            const Sample s = RunChild(v.work);
            if (s.items < 0) {
                fprintf(stderr, "%s failed\n", v.name);
                return 1;
            }
            v.seconds.push_back(s.seconds);
            v.peaks.push_back(static_cast<double>(s.peakKiB));
            v.items = s.items;
            fprintf(stderr, "round %d %-10s %.3f s  %ld items  peak %ld KiB\n", round + 1, v.name,
                    s.seconds, s.items, s.peakKiB);
        }
    }
    printf("%-10s %10s %10s %12s\n", "variant", "median s", "items", "peak MiB");
    for (const Variant& v : variants) {
        printf("%-10s %10.3f %10ld %12.1f\n", v.name, Median(v.seconds), v.items,
               Median(v.peaks) / 1024.0);
    }
    const double plugin_s = Median(variants[2].seconds);
    printf("plugin / bare      = %.3f\n", plugin_s / Median(variants[0].seconds));
    printf("plugin / bare+copy = %.3f\n", plugin_s / Median(variants[1].seconds));
    return 0;
}
