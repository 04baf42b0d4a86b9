// The field order of a picture, read and written the same way on every libavutil: newer versions
// keep it in the frame's flags only, older ones in interlaced_frame and top_field_first.
#pragma once

extern "C" {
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

}  // namespace Proc
}  // namespace Yoruna
