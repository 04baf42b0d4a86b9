// The fields of FFmpeg's structures that moved between FFmpeg 5.1 and 7, read and written the
// same way on every version, so that a port to a newer FFmpeg changes this file only. The project
// reads these fields through the functions here, never directly:
// - field order: FFmpeg 6.1 moved AVFrame.interlaced_frame and top_field_first into the frame's
//   flags (the fields are gone in FFmpeg 7);
// - key frames: FFmpeg 6.1 moved AVFrame.key_frame into the flags;
// - frame duration: FFmpeg 6 replaced AVFrame.pkt_duration by AVFrame.duration;
// - a stream's side data (the display matrix): FFmpeg 6.1 moved it from AVStream into the codec
//   parameters (av_stream_get_side_data is gone in FFmpeg 7).
// All functions only read or write the object given; they are as thread-safe as that object.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace Yoruna {
namespace Proc {

inline bool IsInterlaced(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_INTERLACED
    return (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame->interlaced_frame != 0;
#endif
}

inline bool IsTopFieldFirst(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_TOP_FIELD_FIRST
    return (frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
#else
    return frame->top_field_first != 0;
#endif
}

inline void SetFieldOrder(AVFrame* frame, bool interlaced, bool topFieldFirst) {
#ifdef AV_FRAME_FLAG_INTERLACED
    frame->flags = (frame->flags & ~(AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST)) |
                   (interlaced ? AV_FRAME_FLAG_INTERLACED : 0) |
                   (topFieldFirst ? AV_FRAME_FLAG_TOP_FIELD_FIRST : 0);
#else
    frame->interlaced_frame = interlaced ? 1 : 0;
    frame->top_field_first = topFieldFirst ? 1 : 0;
#endif
}

inline bool IsKeyFrame(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_KEY
    return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame->key_frame != 0;
#endif
}

// The frame's duration in its time base (the packet's, for a decoded frame); 0 when unknown.
inline int64_t FrameDuration(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

// The stream's side data of `type`, as the demuxer found it in the container; null when there
// is none. `size` receives its size in bytes.
inline const uint8_t* StreamSideData(const AVStream* stream, AVPacketSideDataType type,
                                     size_t* size) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
    const AVPacketSideData* data = av_packet_side_data_get(
        stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, type);
    *size = data != nullptr ? data->size : 0;
    return data != nullptr ? data->data : nullptr;
#else
    *size = 0;
    return av_stream_get_side_data(stream, type, size);
#endif
}

}  // namespace Proc
}  // namespace Yoruna
