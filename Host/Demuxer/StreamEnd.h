// Where each stream of an input ends on the host's timeline, which the decoders use as the end
// position (pictures after it are cut, the tail up to it is filled).
//
// libavformat's stated durations are estimates and real files show them wrong: MPEG-TS audio
// ends 70-395 ms before its last packet does, a fragmented MP4 cut from the middle of a stream
// states the absolute end of the whole stream (72 s for a segment of 6 s), variable-frame-rate
// Matroska ends at the last picture's start. So the demuxer looks at the packets that really end
// each stream. The stream's last packet is its packet with the greatest pts; its end is that pts
// plus its duration (the packet's own, else the difference of the stream's last two distinct pts
// values, else one frame at the stream's frame rate or codec frame size). The stream ends at its
// stated end when that lies strictly after the last packet's start and no later than the last
// packet's end (give or take one unit of the stream's time base), otherwise at the last packet's
// end. That end leaves out the encoder padding that the packet marks for discarding (LAME's end
// padding, Matroska's DiscardPadding), which libavcodec drops; an end that libavformat guessed from
// the bit rate counts as none. Audio whose times are coarser than its samples (the milliseconds of
// ASF, FLV, RealMedia and Matroska) ends where its samples end counted from the first frame of its
// full decode, as its decoder lays them out: its first and last packets are decoded (see
// TailReader::DecodedEnd), since the rounded times would end it a fraction of a unit off. A still
// image without a stated end gets one picture at its frame rate (40 ms when it has none), so its
// one picture is shown.
//
// The last packets are found when the input opens, through a second handle on the same file
// that is positioned near the end and read to the end: the handle that the streams read stays
// untouched, so their first packets are exactly those of a freshly opened input. Raw MP3, AC-3,
// E-AC-3, DTS and ADTS AAC, which libavformat can seek only by reading from the start, get there by
// a walk over their frame headers instead (FrameWalk.h), with the same packets at the end. An input
// that cannot seek (a pipe), an input without timestamps (elementary streams) and a stream without
// a packet near the end keep the stated end. A chained Ogg has no end known at open. The second
// handle reads at most a given number of bytes (DemuxerOptions::maxTailBytes, seeks and stream
// probing included), so opening a large input whose end is hard to reach stays quick; when the
// budget runs out before the end, the stated ends stay.
//
// The second handle is opened, and where it cannot take over what the first handle learned of
// the streams it probes the input itself, on a thread of its own while the first handle probes
// the input: the two probes cost about the same and need nothing of each other (an MPEG-TS
// probes and parses its first pictures twice). The rest of the reading waits for the first
// handle's probe, on the caller's thread. Otherwise not thread-safe; one reading per input while
// it opens.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Host/CoreInt/Types.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace Yoruna {
namespace Host {

class InputSource;

namespace detail {

// What the input's end shows of one stream, in the stream's time base as the input numbers it.
struct StreamTail {
    int64_t lastPts = AV_NOPTS_VALUE;  // the greatest pts; AV_NOPTS_VALUE: not found
    int64_t lastDuration = 0;          // the last packet's duration; 0: unknown
    int64_t endPadding = 0;            // µs at the packet's end that libavcodec drops
    bool singlePicture = false;        // the input holds this one packet of the stream, no more
    // A chained Ogg (Ogg files one after the other, each with streams of its own): libavformat
    // hands each part's packets to the same stream with times that start again, so where the
    // stream ends is not known at open.
    bool chained = false;
    // The input's times start again or jump within what the end's reading saw (MPEG-TS files one
    // after the other, IsDiscontinuity): the stated and last times are no end on the timeline.
    bool restarted = false;
    // Audio whose end its decoded samples tell (a codec that holds frames back, packets without
    // durations, times coarser than its samples): where the samples that the stream's last
    // packets decode to end, in microseconds as the input numbers them; AV_NOPTS_VALUE: not
    // decoded.
    int64_t decodedEnd = AV_NOPTS_VALUE;
    // That end counts the samples from the first frame of the stream's full decode, whole frames
    // of one size apart (times in milliseconds, which place the samples only to the unit).
    bool decodedExact = false;
};

// Whether the container of `format` states where its audio ends to the sample, trimming the last
// packet (MP4's edit lists and sample durations, Matroska's durations): there the stated end
// counts. Elsewhere a stated audio end is a guess (WAV's byte rate, ASF's and FLV's rounded play
// durations) and the audio ends where its packets decode to.
bool StatesAudioEnd(const AVInputFormat* format);

class TailReader;

// The reading of the tails of `input`'s streams (opened from `path`, or from a reader of `source`
// when that is not null) with at most `budget` bytes. It begins when made, right after `input` was
// opened (avformat_open_input) and before it is probed; the thread it starts touches nothing of
// `input`, which must outlive this object.
class StreamTailReading {
  public:
    StreamTailReading(const std::string& path, const InputSource* source,
                      const AVFormatContext* input, int64_t budget);
    StreamTailReading(const StreamTailReading&) = delete;
    StreamTailReading& operator=(const StreamTailReading&) = delete;
    // Stops the reading where it is (an input that failed to open) and waits for its thread.
    ~StreamTailReading();

    // Called once, after `input` was probed: one entry per stream of `input`.
    // `countPictures[i]` asks whether stream i holds a single packet (read from the input's
    // start, a few packets at most). Throws what the thread threw (std::bad_alloc).
    std::vector<StreamTail> Finish(const std::vector<bool>& countPictures);

  private:
    // The thread's part: opening the second handle and, where needed, its probe.
    void Begin();

    const AVFormatContext* const m_input;
    std::unique_ptr<TailReader> m_reader;  // null: the input cannot be read twice
    bool m_opened = false;
    std::exception_ptr m_failure;
    std::thread m_thread;  // last: it stops before the members it uses go
};

// Whether a video or audio packet's time (microseconds) is a discontinuity of an input whose
// format may restart its times: `delta` from the input's last such time, `expected` where its
// stream expected its next packet (AV_NOPTS_VALUE: unknown). As the ffmpeg command judges it:
// more than 10 s either way, or (unlike ffmpeg's 0.1 s) more than 0.5 s before the expected time.
bool IsDiscontinuity(avTime delta, avTime time, avTime expected);

// The rule above, on the timeline: `stated` and `lastEnd` may be AV_NOPTS_VALUE (unknown).
// `tick` is one unit of the stream's time base: a last packet's rounded time and duration
// (Matroska's milliseconds) may end that much before the stated end they add up to.
avTime ChooseStreamEnd(avTime stated, avTime lastStart, avTime lastEnd, avTime tick);

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
