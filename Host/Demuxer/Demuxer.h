// The host's demuxer: opens an input with libavformat and gives one IStreamRaw per stream.
//
// It owns the AVFormatContext and one AVCodecContext per stream (attached for
// StreamCodecContext, detached before they are freed). That state lives as long as the demuxer or
// any of its streams: each stream holds a reference to it, so a decoder never outlives the
// contexts it works on, and the demuxer holds its streams without a reference cycle. Packets of
// other streams read meanwhile are queued for them. The demuxer and its streams serialise on one
// mutex, so streams of one input may be read from different threads; Terminate, IsTerminated
// and GetPosition take no lock.
//
// Timeline: every packet time (microseconds) and the AVPacket's own pts/dts (stream time base)
// are moved by the input's start time (AVFormatContext.start_time), so the input starts at 0.
//
// Stream ends (GetDuration, the end position of the decoders): libavformat's stated durations are
// estimates, so a stream ends where its packets end. Its last packet is the one with the greatest
// pts; that packet ends after its own duration, else after the difference of the stream's last
// two distinct pts values, else after one frame. The stated end (the stream's start plus its
// duration, else the input's duration) stays when it lies strictly after the last packet's start
// and no later than its end; otherwise the stream ends at the last packet's end. The last packets
// are read at open through a second handle on the file, positioned near the end (at most
// DemuxerOptions::maxTailBytes). Inputs that cannot seek, inputs without timestamps (elementary
// streams) and streams without a packet near the end keep the stated end. A still image without
// a stated end lasts one frame at its frame rate (40 ms without one); cover art keeps the input's.
//
// Seeking: RequestSeek on any number of the input's streams, then DoSeek, makes one round with a
// single av_seek_frame (backward, stream index -1) to the earliest target; every queue is
// cleared. When the first key packet read for a seeking video or audio stream lies after its
// target (inputs without an index), the round backs off (1 s earlier, then 2 s, 4 s, ...; from
// where the seek landed when it found no key packet up to the end) until it does not or the start
// is reached; packets read meanwhile stay queued. After a seek, the packets of a video stream
// before its first key packet are dropped. When the input cannot be positioned by time
// (elementary streams without timestamps), the round starts again at the input's first byte,
// which lies before every target; DoSeek is false only when even that fails. No stream gets more
// read ahead for a seek than its queue holds.
//
// An attached picture (cover art) is one packet: its stream ends after it until the next seek,
// without reading the rest of the input for it. An input whose streams are all data streams
// (no video, audio or subtitles) is refused like a non-media input.
//
// Statistics of a stream (GetStatistic): a container "Demuxer" with the children "Stream",
// "Packets" and "Bytes" (delivered for that stream), "Queued" and "QueuedBytes" (waiting in its
// queue), "Dropped" (queue overflow, packets skipped up to a key packet, queues dropped by
// ReleaseInternalData), "SeekRounds", "SeekCalls", "LookbackBytes" (of the whole input: the
// packet bytes that seeks read to find subtitle events still shown at their targets), and
// "InputPackets" and "InputBytes" (of the whole input: every packet read from it, for any stream
// or purpose).
#pragma once

#include <cstddef>
#include <string>

#include "Core/Interfaces/Exceptions.h"
#include "Host/CoreInt/RefCount.h"
#include "Proc/Interfaces/Stream.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace Yoruna {
namespace Host {

// An input that cannot be opened or holds no media; TagDescription names the input.
class YORUNA_API DemuxerException : public virtual Proc::ProcException {
  public:
    ~DemuxerException() noexcept override;
};

class InputSource;

struct DemuxerOptions {
    // Character encoding of text subtitles (IFormatCodecSubtitle::TAG_CHARSET_ENCODING); empty
    // means NATIVE_CHARSET_ENCODING.
    std::string charset;
    // What one stream may have queued while another is read: packets, and bytes of packet data.
    // Beyond either bound the oldest are dropped (the newest packet is always kept).
    size_t maxQueuedPackets = 4096;
    size_t maxQueuedBytes = 128 * 1024 * 1024;
    // What opening may read of the input a second time to find where its streams end (see the
    // timeline above); 0 reads nothing, and the ends that libavformat states stay.
    size_t maxTailBytes = 64 * 1024 * 1024;
    // An input to read instead of opening the path (memory, a network source of the host's own;
    // see InputSource.h): the demuxer reads and seeks through readers it opens on it, and the path
    // only names the input in messages. The caller keeps it until the demuxer and every one of
    // its streams are gone.
    const InputSource* source = nullptr;
};

class YORUNA_API Demuxer : public virtual IRefCountable {
  public:
    ~Demuxer() override;
    // Throws DemuxerException for an unreadable or non-media input.
    static intrusive_ptr<Demuxer> Open(const std::string& path,
                                       const DemuxerOptions& options = DemuxerOptions());

    virtual unsigned GetStreamCount() const = 0;
    // The raw stream of input stream `index` (the same object on every call), or null.
    virtual intrusive_ptr<Proc::IStreamRaw> GetStream(unsigned index) const = 0;
    virtual const AVFormatContext* GetFormatContext() const = 0;
    // How many times av_seek_frame was called on the input: once per seek round (however many
    // of the input's streams asked), plus the earlier seeks of a back-off.
    virtual unsigned long long GetSeekCount() const = 0;
};

}  // namespace Host
}  // namespace Yoruna
