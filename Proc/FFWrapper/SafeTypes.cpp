// Owners of the FFmpeg objects that the plug-in creates.
#include "Proc/FFWrapper/SafeTypes.h"

#include <utility>

namespace Yoruna {
namespace Proc {

void CloseCodecForReopen(AVCodecContext* codec) {
    // The build treats every other deprecated call as an error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    avcodec_close(codec);
#pragma GCC diagnostic pop
}

SafeSwsContext::SafeSwsContext(int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                               AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter,
                               SwsFilter* dstFilter, const double* param)
    : m_context(nullptr) {
    // Without a change of size no interpolation is wanted: point sampling copies the samples.
    const int usedFlags = (srcW == dstW && srcH == dstH) ? SWS_POINT : flags;
    m_context = sws_getContext(srcW, srcH, srcFormat, dstW, dstH, dstFormat, usedFlags, srcFilter,
                               dstFilter, param);
    if (!m_context) {
        YORUNA_THROW(Exception() << TagDescription("Can't create transformation") << TagSrcW(srcW)
                                 << TagSrcH(srcH) << TagSrcFormat(srcFormat)
                                 << TagSrcFilter(srcFilter) << TagDstW(dstW) << TagDstH(dstH)
                                 << TagDstFormat(dstFormat) << TagDstFilter(dstFilter)
                                 << TagFlags(flags) << TagParam(param));
    }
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
