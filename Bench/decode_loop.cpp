// The bare loop variants of the benchmark, a program of their own so that their process holds
// nothing but FFmpeg:
//
//   decode_loop copy INPUT               copies each picture once into memory recycled from a pool
//   decode_loop convert:PIX_FMT INPUT    converts each picture as the plug-in does: point sampling
//                                        at the picture's own size on libswscale's slice threads
//
// Both decode the input's best video stream with threads=auto and print the number of pictures.

#include <algorithm>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Bench/BareLoop.h"

using namespace Yoruna;
using Bench::BareLoop;

namespace {

// Picture memory of one format and size, recycled from a pool as a decoder's output would be.
class PicturePool {
  public:
    // A buffer for a picture of that format and size, with its planes and line sizes.
    Proc::SafeAVBuffer Get(AVPixelFormat format, int width, int height, uint8_t* data[4],
                           int linesize[4]) {
        const int size = av_image_get_buffer_size(format, width, height, kAlign);
        if (!m_pool || size != m_size) {
            m_pool.reset(av_buffer_pool_init(size, nullptr));
            m_size = size;
        }
        Proc::SafeAVBuffer buffer(av_buffer_pool_get(m_pool.get()));
        av_image_fill_arrays(data, linesize, buffer->data, format, width, height, kAlign);
        return buffer;
    }

  private:
    static constexpr int kAlign = 64;
    Proc::SafeAVBufferPool m_pool;
    int m_size = 0;
};

long LoopWithCopy(const std::string& path) {
    PicturePool pool;
    return BareLoop(path, [&](const AVFrame& f) {
        const AVPixelFormat format = static_cast<AVPixelFormat>(f.format);
        uint8_t* data[4];
        int linesize[4];
        Proc::SafeAVBuffer buffer = pool.Get(format, f.width, f.height, data, linesize);
        av_image_copy(data, linesize, const_cast<const uint8_t**>(f.data), f.linesize, format,
                      f.width, f.height);
    });
}

// The plug-in's conversion at the picture's own size (point sampling), made as the plug-in's
// converter makes it: libswscale's slice threads, one per core and at most 16 (the calling thread
// converts a slice too), the whole picture at once with sws_scale_frame. The plug-in takes these
// threads for every conversion the benchmark inputs need (planar YUV to planar YUV of the same
// subsampling). The converter is built again only when the picture's format or size changes.
SwsContext* MakeConverter(const AVFrame& f, AVPixelFormat output) {
    const int threads = std::min({av_cpu_count(), 16, (f.height + 15) / 16});
    SwsContext* scaler = sws_alloc_context();
    if (scaler == nullptr || av_opt_set_int(scaler, "srcw", f.width, 0) < 0 ||
        av_opt_set_int(scaler, "srch", f.height, 0) < 0 ||
        av_opt_set_pixel_fmt(scaler, "src_format", static_cast<AVPixelFormat>(f.format), 0) < 0 ||
        av_opt_set_int(scaler, "dstw", f.width, 0) < 0 ||
        av_opt_set_int(scaler, "dsth", f.height, 0) < 0 ||
        av_opt_set_pixel_fmt(scaler, "dst_format", output, 0) < 0 ||
        av_opt_set_int(scaler, "sws_flags", SWS_POINT, 0) < 0 ||
        av_opt_set_int(scaler, "threads", std::max(threads, 1), 0) < 0 ||
        sws_init_context(scaler, nullptr, nullptr) < 0) {
        sws_freeContext(scaler);
        return nullptr;
    }
    return scaler;
}

long LoopWithConversion(const std::string& path, AVPixelFormat output) {
    PicturePool pool;
    SwsContext* scaler = nullptr;
    AVPixelFormat scalerFormat = AV_PIX_FMT_NONE;
    int scalerWidth = 0;
    int scalerHeight = 0;
    bool failed = false;
    Proc::SafeAVFrame converted(av_frame_alloc());
    const long frames = BareLoop(path, [&](const AVFrame& f) {
        const AVPixelFormat format = static_cast<AVPixelFormat>(f.format);
        if (scaler == nullptr || format != scalerFormat || f.width != scalerWidth ||
            f.height != scalerHeight) {
            sws_freeContext(scaler);
            scaler = MakeConverter(f, output);
            scalerFormat = format;
            scalerWidth = f.width;
            scalerHeight = f.height;
        }
        if (scaler == nullptr || !converted) {
            failed = true;
            return;
        }
        // The pool's buffer, held by the frame while the slices are written.
        converted->buf[0] =
            pool.Get(output, f.width, f.height, converted->data, converted->linesize).release();
        converted->format = output;
        converted->width = f.width;
        converted->height = f.height;
        failed = failed || sws_scale_frame(scaler, converted.get(), &f) < 0;
        av_frame_unref(converted.get());
    });
    sws_freeContext(scaler);
    return failed ? -1 : frames;
}

int Usage() {
    fprintf(stderr, "usage: decode_loop copy|convert:PIX_FMT INPUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return Usage();
    }
    av_log_set_level(AV_LOG_QUIET);  // as the tool's --quiet
    const std::string mode = argv[1];
    const std::string input = argv[2];
    long frames = -1;
    if (mode == "copy") {
        frames = LoopWithCopy(input);
    } else if (mode.rfind("convert:", 0) == 0) {
        const AVPixelFormat output = av_get_pix_fmt(mode.substr(8).c_str());
        if (output == AV_PIX_FMT_NONE) {
            return Usage();
        }
        frames = LoopWithConversion(input, output);
    } else {
        return Usage();
    }
    printf("%ld pictures\n", frames);
    return frames > 0 ? 0 : 1;
}
