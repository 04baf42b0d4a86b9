// A quick way to the end of a raw audio elementary stream (MPEG audio, AC-3, E-AC-3, DTS,
// ADTS AAC).
//
// These inputs carry no timestamps and no index: libavformat times each packet by the sum of the
// durations before it, so a seek by time reads and parses every packet from the start (for a
// 10 min MP3 that costs about as much as demuxing the whole file once more). Their frames state
// their own size in their header, though. The walk steps from header to header through the
// input's bytes, reading a few bytes per frame, and counts the frames; where every frame is
// complete and has the timing of the first (same sample rate and samples per frame), frame k
// starts at the first packet's time plus k packet durations, which is exactly the time
// libavformat gives it when it reads from the start. The walk stops at the first header that does
// not fit (damage, a tag, a cut frame); the caller reads the rest through libavformat from a
// frame before that point, so whatever follows is handled by libavformat itself. Where the frames
// have one size (a constant bit rate: DTS, AC-3 at 48 kHz), stepping over each would still read
// the whole input through libavformat's buffer, so the walk jumps: it reads the header where a
// run of frames of that size would end and takes the frames between where a header of that size
// stands there, doubling the jump after each one that holds and halving it after each one that
// does not, down to stepping (over frames of another size, damage, the last frames).
//
// Not thread-safe; used on the demuxer's second handle while an input opens.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace Yoruna {
namespace Host {
namespace detail {

struct FramePosition {
    int stream = -1;
    int64_t pos = -1;              // the frame's first byte
    int64_t pts = AV_NOPTS_VALUE;  // its time in the stream's time base, as libavformat gives it
};

// Reads packets of `context` from where it stands until two consecutive packets of its one audio
// stream agree with their headers, then walks the frames after them to the input's end. Returns
// a frame `back` frames before the last complete frame that the walk reached (or the first
// packet when the walk reached fewer), or stream -1 when the input is not such a stream or its
// packets do not match their headers. Moves the handle's reading position; the caller seeks.
// The walk stops early when `context`'s interrupt callback asks to.
FramePosition FindFrameNearEnd(AVFormatContext* context, int back);

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
