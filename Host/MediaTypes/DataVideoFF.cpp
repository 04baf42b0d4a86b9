#include "Host/MediaTypes/DataFF.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Core/Interfaces/Exceptions.h"
#include "Host/ConfInt/PixelFormats.h"
#include "Host/MediaTypes/BufferPools.h"
#include "Host/MediaTypes/DataImpl.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {

namespace {

// Rows and planes start on 64-byte boundaries (AVX-512 loads); the tail of the buffer has as much
// padding again for SIMD code that reads past the last pixel.
constexpr int kAlign = 64;

// Where the planes of one picture lie in its buffer.
struct PictureLayout {
    int linesize[4] = {0, 0, 0, 0};
    size_t offset[4] = {0, 0, 0, 0};
    int planes = 0;
    // Bytes asked of the pool: the planes, padding, and room to align the start.
    size_t bufferSize = 0;
};

bool ComputeLayout(AVPixelFormat format, int width, int height, PictureLayout& layout) {
    if (av_image_fill_linesizes(layout.linesize, format, width) < 0) {
        return false;
    }
    ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) {
        layout.linesize[i] = FFALIGN(layout.linesize[i], kAlign);
        linesizes[i] = layout.linesize[i];
    }
    size_t sizes[4];
    if (av_image_fill_plane_sizes(sizes, format, height, linesizes) < 0) {
        return false;
    }
    size_t total = 0;
    for (int i = 0; i < 4 && sizes[i] != 0; ++i) {
        layout.offset[i] = total;
        total += FFALIGN(sizes[i], static_cast<size_t>(kAlign));
        layout.planes = i + 1;
    }
    layout.bufferSize = total + 2 * kAlign;
    return layout.planes > 0;
}

// Pictures' buffers, shared by the whole process.
MediaTypes::BufferPools& Pools() {
    static MediaTypes::BufferPools pools;
    return pools;
}

// A frame of that format and size without planes.
Proc::SafeAVFrame AllocateFrame(AVPixelFormat format, int width, int height, AVRational aspect) {
    if (width <= 0 || height <= 0 || av_image_check_size(width, height, 0, nullptr) < 0) {
        YORUNA_THROW_STD(std::invalid_argument("DataVideoFF: invalid picture size"));
    }
    Proc::SafeAVFrame frame(av_frame_alloc());
    if (!frame) {
        YORUNA_THROW(Core::MemoryException("Unable to allocate memory", 0));
    }
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->sample_aspect_ratio = aspect;
    return frame;
}

// Gives the frame its planes, in one pool buffer (content undefined).
void AttachPlanes(AVFrame& frame) {
    PictureLayout layout;
    Proc::SafeAVBuffer buffer;
    if (ComputeLayout(static_cast<AVPixelFormat>(frame.format), frame.width, frame.height,
                      layout)) {
        buffer = Pools().Get(layout.bufferSize);
    }
    if (!buffer) {
        YORUNA_THROW(Core::MemoryException("Unable to allocate memory",
                                           static_cast<int>(layout.bufferSize)));
    }
    uint8_t* base = buffer->data;
    base += (kAlign - reinterpret_cast<uintptr_t>(base) % kAlign) % kAlign;
    for (int i = 0; i < layout.planes; ++i) {
        frame.data[i] = base + layout.offset[i];
        frame.linesize[i] = layout.linesize[i];
    }
    frame.buf[0] = buffer.release();
}

// A frame of that format and size whose planes lie in one pool buffer (content undefined).
Proc::SafeAVFrame AllocatePicture(AVPixelFormat format, int width, int height, AVRational aspect) {
    Proc::SafeAVFrame frame = AllocateFrame(format, width, height, aspect);
    AttachPlanes(*frame);
    return frame;
}

// Pictures of at least this size are written with streaming stores (see CopyPicture): they are
// larger than a core's own cache, so that a plain copy would first read every destination line
// from memory or the shared cache only to overwrite it.
constexpr size_t kStreamingBytes = 1 << 20;

#if defined(__SSE2__)
// `rows` rows of `bytes` bytes to 16-byte aligned destination rows, bypassing the caches.
void StreamPlane(uint8_t* destination, ptrdiff_t destinationLinesize, const uint8_t* source,
                 ptrdiff_t sourceLinesize, int bytes, int rows) {
    for (int y = 0; y < rows; ++y) {
        uint8_t* to = destination + y * destinationLinesize;
        const uint8_t* from = source + y * sourceLinesize;
        int x = 0;
        for (; x + 64 <= bytes; x += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + x), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + x + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + x + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + x + 48), d);
        }
        memcpy(to + x, from + x, bytes - x);
    }
}
#endif

// Copies the planes of a picture of the frame's format and size into the frame, whose rows start
// on kAlign boundaries. A large picture bypasses the caches: its lines are not read before they
// are written, which makes the copy cheaper, and the decoder's own pictures stay cached. (The
// destination is not cached afterwards; a picture that large would have left the core's cache by
// the time its reader comes anyway, as the decoder runs at least a picture ahead.)
void CopyPicture(AVFrame& frame, const uint8_t* const source[4], const int sourceLinesize[4],
                 const int rowBytes[4], int planes) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
#if defined(__SSE2__)
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_PAL) == 0) {
        int rows[4] = {0, 0, 0, 0};
        size_t total = 0;
        for (int i = 0; i < planes; ++i) {
            const bool chroma = i == 1 || i == 2;
            rows[i] =
                chroma ? AV_CEIL_RSHIFT(frame.height, descriptor->log2_chroma_h) : frame.height;
            total += static_cast<size_t>(rowBytes[i]) * rows[i];
        }
        if (total >= kStreamingBytes) {
            for (int i = 0; i < planes; ++i) {
                StreamPlane(frame.data[i], frame.linesize[i], source[i], sourceLinesize[i],
                            rowBytes[i], rows[i]);
            }
            // Streaming stores are weakly ordered: they must be done before the picture is
            // handed to another thread.
            _mm_sfence();
            return;
        }
    }
#endif
    av_image_copy(frame.data, frame.linesize, const_cast<const uint8_t**>(source), sourceLinesize,
                  format, frame.width, frame.height);
}

// Gives the frame planes holding a copy of the given ones (the frame's format and size).
void AttachCopy(AVFrame& frame, const uint8_t* const data[], const int linesize[]) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
    // Only the format's own planes are read from the caller's arrays.
    const int planes = av_pix_fmt_count_planes(format);
    const uint8_t* source[4] = {nullptr, nullptr, nullptr, nullptr};
    int sourceLinesize[4] = {0, 0, 0, 0};
    if (data == nullptr || linesize == nullptr) {
        YORUNA_THROW_STD(std::invalid_argument("DataVideoFF: no source planes"));
    }
    for (int i = 0; i < planes && i < 4; ++i) {
        if (data[i] == nullptr) {
            YORUNA_THROW_STD(std::invalid_argument("DataVideoFF: missing source plane"));
        }
        source[i] = data[i];
        sourceLinesize[i] = linesize[i];
    }
    // A source row shorter than the picture's row would be read past its end (libavutil aborts
    // the process on it); a line size of either sign is fine, as bottom-up pictures have.
    int rowBytes[4] = {0, 0, 0, 0};
    av_image_fill_linesizes(rowBytes, format, frame.width);
    for (int i = 0; i < planes && i < 4; ++i) {
        if (std::llabs(static_cast<long long>(sourceLinesize[i])) < rowBytes[i]) {
            YORUNA_THROW_STD(std::invalid_argument("DataVideoFF: source line shorter than a row"));
        }
    }
    AttachPlanes(frame);
    CopyPicture(frame, source, sourceLinesize, rowBytes, planes);
}

class DataVideo final : public MediaTypes::DataImpl<IDataVideo> {
  public:
    DataVideo(Proc::SafeAVFrame frame, Conf::PixFmt format)
        : m_frame(std::move(frame)), m_format(format) {}

    AVFrame* GetAVFrame() const override { return m_frame.get(); }
    Conf::PixFmt GetPixelFormat() const override { return m_format; }

    intrusive_ptr<IDataVideo> Clone(bool deep) const override {
        Proc::SafeAVFrame frame;
        if (deep) {
            frame = AllocatePicture(static_cast<AVPixelFormat>(m_frame->format), m_frame->width,
                                    m_frame->height, m_frame->sample_aspect_ratio);
            if (av_frame_copy(frame.get(), m_frame.get()) < 0 ||
                av_frame_copy_props(frame.get(), m_frame.get()) < 0) {
                YORUNA_THROW(Core::MemoryException("Unable to allocate memory", 0));
            }
        } else {
            frame.reset(av_frame_alloc());
            if (!frame || av_frame_ref(frame.get(), m_frame.get()) < 0) {
                YORUNA_THROW(Core::MemoryException("Unable to allocate memory", 0));
            }
        }
        intrusive_ptr<DataVideo> copy(new DataVideo(std::move(frame), m_format));
        copy->CopyTimesFrom(*this);
        return copy;
    }

  private:
    Proc::SafeAVFrame m_frame;
    Conf::PixFmt m_format;
};

// The frame of a picture made without planes.
AVFrame& WithoutPlanes(IDataVideo& picture) {
    AVFrame* frame = picture.GetAVFrame();
    if (frame == nullptr || frame->buf[0] != nullptr || frame->data[0] != nullptr) {
        YORUNA_THROW_STD(std::invalid_argument("DataVideoFF: the picture has its planes"));
    }
    return *frame;
}

AVPixelFormat CheckedFormat(Conf::PixFmt format) {
    const AVPixelFormat ffFormat = Conf::FFmpegPixelFormat(format);
    if (ffFormat == AV_PIX_FMT_NONE) {
        YORUNA_THROW_STD(std::invalid_argument("DataVideoFF: unknown pixel format"));
    }
    return ffFormat;
}

}  // namespace

intrusive_ptr<IDataVideo> DataVideoFF::Create(Conf::PixFmt format, int width, int height,
                                              int aspectNum, int aspectDen) {
    Proc::SafeAVFrame frame =
        AllocatePicture(CheckedFormat(format), width, height, AVRational{aspectNum, aspectDen});
    return intrusive_ptr<IDataVideo>(new DataVideo(std::move(frame), format));
}

intrusive_ptr<IDataVideo> DataVideoFF::CreateWithoutPlanes(Conf::PixFmt format, int width,
                                                           int height, int aspectNum,
                                                           int aspectDen) {
    Proc::SafeAVFrame frame =
        AllocateFrame(CheckedFormat(format), width, height, AVRational{aspectNum, aspectDen});
    return intrusive_ptr<IDataVideo>(new DataVideo(std::move(frame), format));
}

void DataVideoFF::AllocatePlanes(IDataVideo& picture) {
    AttachPlanes(WithoutPlanes(picture));
}

intrusive_ptr<IDataVideo> DataVideoFF::Create(Conf::PixFmt format, int width, int height,
                                              int aspectNum, int aspectDen,
                                              const uint8_t* const data[], const int linesize[]) {
    Proc::SafeAVFrame frame =
        AllocateFrame(CheckedFormat(format), width, height, AVRational{aspectNum, aspectDen});
    AttachCopy(*frame, data, linesize);
    return intrusive_ptr<IDataVideo>(new DataVideo(std::move(frame), format));
}

void DataVideoFF::AllocatePlanes(IDataVideo& picture, const uint8_t* const data[],
                                 const int linesize[]) {
    AttachCopy(WithoutPlanes(picture), data, linesize);
}

}  // namespace Yoruna
