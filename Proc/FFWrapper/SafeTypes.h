// Owners of the FFmpeg objects that the project creates, one alias per kind. Each frees its object
// with the matching FFmpeg call; a null owner frees nothing, so cleanup is safe after a partial
// initialisation. None of them is synchronised.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <boost/exception/error_info.hpp>

#include "Core/Interfaces/Exceptions.h"

namespace Yoruna {
namespace Proc {

namespace detail {
struct FreeAVFrame {
    void operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
};
struct FreeAVPacket {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FreeAVCodecContext {
    void operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
};
struct CloseAVCodecParser {
    void operator()(AVCodecParserContext* p) const noexcept { av_parser_close(p); }
};
struct CloseAVFormatContext {
    void operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
};
struct FreeMuxerContext {
    void operator()(AVFormatContext* p) const noexcept { avformat_free_context(p); }
};
struct FreeAVIOContext {
    void operator()(AVIOContext* p) const noexcept {
        // The buffer may have been replaced by libavformat; the context knows the current one.
        if (p != nullptr) {
            av_freep(&p->buffer);
        }
        avio_context_free(&p);
    }
};
struct FreeAVDictionary {
    void operator()(AVDictionary* p) const noexcept { av_dict_free(&p); }
};
struct FreeSwrContext {
    void operator()(SwrContext* p) const noexcept { swr_free(&p); }
};
struct UninitAVBufferPool {
    void operator()(AVBufferPool* p) const noexcept { av_buffer_pool_uninit(&p); }
};
struct UnrefAVBuffer {
    void operator()(AVBufferRef* p) const noexcept { av_buffer_unref(&p); }
};
struct FreeAVSubtitle {
    void operator()(AVSubtitle* p) const noexcept { avsubtitle_free(p); }
};
struct FreeAVMD5 {
    void operator()(AVMD5* p) const noexcept { av_free(p); }
};
struct FreeAVMemory {
    void operator()(uint8_t* p) const noexcept { av_free(p); }
};
}  // namespace detail

typedef std::unique_ptr<AVFrame, detail::FreeAVFrame> SafeAVFrame;
typedef std::unique_ptr<AVPacket, detail::FreeAVPacket> SafeAVPacket;
typedef std::unique_ptr<AVCodecContext, detail::FreeAVCodecContext> SafeAVCodecContext;
typedef std::unique_ptr<AVCodecParserContext, detail::CloseAVCodecParser> SafeAVCodecParser;
typedef std::unique_ptr<AVFormatContext, detail::CloseAVFormatContext> SafeAVFormatContext;
// An output (muxer) context from avformat_alloc_output_context2; its I/O belongs to the caller.
typedef std::unique_ptr<AVFormatContext, detail::FreeMuxerContext> SafeMuxerContext;
// A custom I/O context from avio_alloc_context, freed with its buffer.
typedef std::unique_ptr<AVIOContext, detail::FreeAVIOContext> SafeAVIOContext;
typedef std::unique_ptr<AVDictionary, detail::FreeAVDictionary> SafeAVDictionary;
typedef std::unique_ptr<SwrContext, detail::FreeSwrContext> SafeSwrContext;
typedef std::unique_ptr<AVBufferPool, detail::UninitAVBufferPool> SafeAVBufferPool;
typedef std::unique_ptr<AVBufferRef, detail::UnrefAVBuffer> SafeAVBuffer;
// The contents of an AVSubtitle (usually a local): its rectangles, bitmaps, palettes and texts
// are freed with avsubtitle_free; release() hands them over, the record itself is not freed.
typedef std::unique_ptr<AVSubtitle, detail::FreeAVSubtitle> SafeAVSubtitle;
typedef std::unique_ptr<AVMD5, detail::FreeAVMD5> SafeAVMD5;
// A buffer from av_malloc / av_mallocz, freed with av_free.
typedef std::unique_ptr<uint8_t, detail::FreeAVMemory> SafeAVMemory;

// Closes an open codec context and keeps the context itself, with its parameters, time bases and
// options, so that avcodec_open2 can open it again. The decoders release their codecs this way
// (ReleaseInternalData) and reopen them at the next decode; the context belongs to the host's
// demuxer, so a fresh one cannot take its place. avcodec_close is the one libavcodec call that
// does this; it is deprecated from FFmpeg 7, and this is the only place that calls it.
void CloseCodecForReopen(AVCodecContext* codec);

// Unreferences a frame when the scope ends, also on the way out of an exception.
class FrameUnrefGuard {
  public:
    explicit FrameUnrefGuard(AVFrame* frame) : m_frame(frame) {}
    ~FrameUnrefGuard() { av_frame_unref(m_frame); }
    FrameUnrefGuard(const FrameUnrefGuard&) = delete;
    FrameUnrefGuard& operator=(const FrameUnrefGuard&) = delete;

  private:
    AVFrame* m_frame;
};

// The owner of one libswscale context; empty when null.
//
// The context converts on libswscale's slice threads where that gives the same pictures as one
// thread: sws_scale_frame cuts the destination into horizontal slices, converts them at once,
// one per thread, and returns when all are done. The threads belong to the context and end with
// it. (sws_scale stays on one thread.) Not synchronised: one conversion at a time.
class SafeSwsContext {
  public:
    class YORUNA_API Exception : public Yoruna::Exception {
      public:
        ~Exception() noexcept override;
    };
    // The construction arguments carried by Exception, in the order they are attached.
    typedef boost::error_info<struct TagSrcW_, int> TagSrcW;
    typedef boost::error_info<struct TagSrcH_, int> TagSrcH;
    typedef boost::error_info<struct TagSrcFormat_, int> TagSrcFormat;
    typedef boost::error_info<struct TagSrcFilter_, const void*> TagSrcFilter;
    typedef boost::error_info<struct TagDstW_, int> TagDstW;
    typedef boost::error_info<struct TagDstH_, int> TagDstH;
    typedef boost::error_info<struct TagDstFormat_, int> TagDstFormat;
    typedef boost::error_info<struct TagDstFilter_, const void*> TagDstFilter;
    typedef boost::error_info<struct TagFlags_, int> TagFlags;
    typedef boost::error_info<struct TagParam_, const void*> TagParam;

    // For `threads`: one per core for `dstH` rows (AutoThreadCount) for conversions whose slices
    // are known to give the same pictures as one thread, else one.
    static constexpr int kAutoThreads = 0;

    SafeSwsContext() noexcept : m_context(nullptr) {}
    // A context for the conversion that sws_getContext makes of these arguments, with `threads`
    // slice threads (kAutoThreads: see there; 1: what sws_getContext makes); SWS_POINT replaces
    // the flags when the sizes agree. Throws Exception when libswscale cannot build it.
    SafeSwsContext(int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                   AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter, SwsFilter* dstFilter,
                   const double* param, int threads = kAutoThreads);
    ~SafeSwsContext();
    SafeSwsContext(const SafeSwsContext&) = delete;
    SafeSwsContext& operator=(const SafeSwsContext&) = delete;
    SafeSwsContext(SafeSwsContext&& other) noexcept;
    // Takes over the other's context, freeing its own.
    SafeSwsContext& operator=(SafeSwsContext&& other) noexcept;

    void Reset() noexcept;
    bool IsEmpty() const noexcept { return m_context == nullptr; }
    // For sws_scale_frame (threaded) and sws_scale (one thread).
    SwsContext* Get() const noexcept { return m_context; }

    // The thread count that kAutoThreads stands for: one per core (the calling thread is one of
    // them), at most 16, and no more cores than 16-row slices.
    static int AutoThreadCount(int dstH) noexcept;

  private:
    SwsContext* m_context;
};

// The owner of one libavutil FIFO of one-byte elements that grows automatically; the audio
// decoder keeps one per plane and calls the av_fifo functions and FIFO_write on Get() directly.
class SafeFifoBuffer {
  public:
    // Room for `size` bytes. Throws Core::MemoryException ("Unable to allocate memory", with
    // `size` as the block size) when libavutil cannot allocate it.
    explicit SafeFifoBuffer(int size);
    ~SafeFifoBuffer();
    SafeFifoBuffer(const SafeFifoBuffer&) = delete;
    SafeFifoBuffer& operator=(const SafeFifoBuffer&) = delete;

    AVFifo* Get() const noexcept { return m_fifo; }

  private:
    AVFifo* m_fifo;
};

}  // namespace Proc
}  // namespace Yoruna
