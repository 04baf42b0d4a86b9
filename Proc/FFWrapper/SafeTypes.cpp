// Owners of the FFmpeg objects that the plug-in creates.
#include "Proc/FFWrapper/SafeTypes.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace Yoruna {
namespace Proc {

void CloseCodecForReopen(AVCodecContext* codec) {
    // The build treats every other deprecated call as an error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    avcodec_close(codec);
#pragma GCC diagnostic pop
}

namespace {

// One thread per core, at most 16 (libavcodec's limit for threads=auto). Not one more, as
// libavcodec's frame threads take: the calling thread converts a slice itself, so that one more
// would put two slices on one core and the picture would wait for it; and each thread costs a
// slice context of about 160 KiB.
constexpr int kMaxAutoThreads = 16;
// Slices shorter than this cost more to hand out than they save.
constexpr int kRowsPerThread = 16;

bool IsPlanarYuv(const AVPixFmtDescriptor* descriptor) {
    const uint64_t kOther = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                            AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT;
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) != 0 &&
           (descriptor->flags & kOther) == 0 && descriptor->nb_components >= 3;
}

// Whether libswscale's slices give the very picture that one thread gives. They do not always:
// a slice's last rows can take another code path than the same rows in the middle of the
// picture (yuv410p to yuv420p differs there, bgr24 to yuv420p too). These conversions do, in
// every size and thread count tried: a change of size within one format, and planar YUV to
// planar YUV of the same chroma subsampling (another depth, range or alpha), which is what
// JPEG's full-range and 9- to 16-bit pictures need (SafeTypes_test checks them).
bool SlicesAreExact(AVPixelFormat srcFormat, AVPixelFormat dstFormat) {
    if (srcFormat == dstFormat) {
        return true;
    }
    const AVPixFmtDescriptor* source = av_pix_fmt_desc_get(srcFormat);
    const AVPixFmtDescriptor* destination = av_pix_fmt_desc_get(dstFormat);
    return IsPlanarYuv(source) && IsPlanarYuv(destination) &&
           source->log2_chroma_w == destination->log2_chroma_w &&
           source->log2_chroma_h == destination->log2_chroma_h;
}

// The format of the same layout without the deprecated full-range meaning of the JPEG formats;
// `fullRange` tells whether it had it. libswscale takes the range as an option instead and warns
// about the JPEG formats once per slice context (so once per thread).
AVPixelFormat WithoutJpegRange(AVPixelFormat format, bool& fullRange) {
    fullRange = true;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ411P:
            return AV_PIX_FMT_YUV411P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        default:
            fullRange = false;
            return format;
    }
}

}  // namespace

int SafeSwsContext::AutoThreadCount(int dstH) noexcept {
    int cores = av_cpu_count();
    const int slices = dstH > 0 ? (dstH + kRowsPerThread - 1) / kRowsPerThread : 1;
    if (slices < cores) {
        cores = slices;
    }
    return cores > 1 ? std::min(cores, kMaxAutoThreads) : 1;
}

SafeSwsContext::SafeSwsContext(int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                               AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter,
                               SwsFilter* dstFilter, const double* param, int threads)
    : m_context(nullptr) {
    // Without a change of size no interpolation is wanted: point sampling copies the samples.
    const int usedFlags = (srcW == dstW && srcH == dstH) ? SWS_POINT : flags;
    int usedThreads = threads;
    if (threads == kAutoThreads) {
        usedThreads = SlicesAreExact(srcFormat, dstFormat) ? AutoThreadCount(dstH) : 1;
    }
    bool srcFullRange = false;
    bool dstFullRange = false;
    const AVPixelFormat usedSrcFormat = WithoutJpegRange(srcFormat, srcFullRange);
    const AVPixelFormat usedDstFormat = WithoutJpegRange(dstFormat, dstFullRange);
    // What sws_getContext does, with the thread count set before the context is initialised
    // (sws_getContext leaves it at one thread) and the JPEG formats' range as libswscale itself
    // turns them into.
    SwsContext* context = sws_alloc_context();
    const bool built =
        context != nullptr && av_opt_set_int(context, "srcw", srcW, 0) >= 0 &&
        av_opt_set_int(context, "srch", srcH, 0) >= 0 &&
        av_opt_set_pixel_fmt(context, "src_format", usedSrcFormat, 0) >= 0 &&
        av_opt_set_int(context, "src_range", srcFullRange, 0) >= 0 &&
        av_opt_set_int(context, "dstw", dstW, 0) >= 0 &&
        av_opt_set_int(context, "dsth", dstH, 0) >= 0 &&
        av_opt_set_pixel_fmt(context, "dst_format", usedDstFormat, 0) >= 0 &&
        av_opt_set_int(context, "dst_range", dstFullRange, 0) >= 0 &&
        av_opt_set_int(context, "sws_flags", static_cast<unsigned>(usedFlags), 0) >= 0 &&
        (param == nullptr || (av_opt_set_double(context, "param0", param[0], 0) >= 0 &&
                              av_opt_set_double(context, "param1", param[1], 0) >= 0)) &&
        av_opt_set_int(context, "threads", usedThreads, 0) >= 0 &&
        sws_init_context(context, srcFilter, dstFilter) >= 0;
    if (!built) {
        sws_freeContext(context);
        YORUNA_THROW(Exception() << TagDescription("Can't create transformation") << TagSrcW(srcW)
                                 << TagSrcH(srcH) << TagSrcFormat(srcFormat)
                                 << TagSrcFilter(srcFilter) << TagDstW(dstW) << TagDstH(dstH)
                                 << TagDstFormat(dstFormat) << TagDstFilter(dstFilter)
                                 << TagFlags(flags) << TagParam(param));
    }
    m_context = context;
}

SafeSwsContext::~SafeSwsContext() {
    Reset();
}

SafeSwsContext::SafeSwsContext(SafeSwsContext&& other) noexcept
    : m_context(std::exchange(other.m_context, nullptr)) {}

SafeSwsContext& SafeSwsContext::operator=(SafeSwsContext&& other) noexcept {
    if (this != &other) {
        Reset();
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

void SafeSwsContext::Reset() noexcept {
    if (m_context) {
        sws_freeContext(m_context);
        m_context = nullptr;
    }
}

SafeFifoBuffer::SafeFifoBuffer(int size)
    : m_fifo(size >= 0 ? av_fifo_alloc2(static_cast<size_t>(size), 1, AV_FIFO_FLAG_AUTO_GROW)
                       : nullptr) {
    if (!m_fifo) {
        YORUNA_THROW(Core::MemoryException("Unable to allocate memory", size));
    }
}

SafeFifoBuffer::~SafeFifoBuffer() {
    if (m_fifo) {
        av_fifo_freep2(&m_fifo);
    }
}

}  // namespace Proc
}  // namespace Yoruna
