// The state of one opened input, shared by the Demuxer object and its raw streams (each holds a
// reference to it, so the FFmpeg objects outlive every decoder that works on them).
//
// One job per file: DemuxerInput.cpp opens the input, sets up each stream and answers what is
// asked without reading (duration, position, statistics); StreamDescription.cpp builds the
// streams' codec descriptions; StreamEnd.cpp finds where each stream ends; PacketReading.cpp reads
// packets onto the timeline and queues them for their streams; Seeking.cpp performs seek rounds and
// their back-off.
//
// Ownership: the AVFormatContext, one AVCodecContext per stream (attached to the format context
// for StreamCodecContext; detached before it is freed), the descriptions and the packet queues.
// Threading: every operation that reads or seeks takes the one mutex of the input. The terminated
// flags and positions are atomics, so Terminate, IsTerminated and GetPosition take no lock and a
// Terminate from another thread stops a Read that is waiting for packets.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Core/Interfaces/Property.h"
#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/TimeMath.h"
#include "Host/Demuxer/Demuxer.h"
#include "Host/MediaTypes/Data.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Host {
namespace detail {

class CountedTimes;
class StreamTailReading;

using Time::SaturatingAdd;
using Time::SaturatingSub;

constexpr AVRational kMicroseconds = {1, 1000000};

// The bytes a packet holds, as the queue bounds and statistics count them.
inline size_t PacketBytes(const IDataPacket& packet) {
    return static_cast<size_t>(std::max(packet.GetAVPacket()->size, 0));
}

// A packet's time: its presentation time, else its decode time (AV_NOPTS_VALUE: neither).
inline avTime PacketTime(const IDataPacket& packet) {
    return packet.GetTime() != AV_NOPTS_VALUE ? packet.GetTime() : packet.GetDecodeTime();
}

// The same packet read twice: the same time and the same bytes (events of one time differ in
// their bytes).
inline bool SamePacket(const IDataPacket& a, const IDataPacket& b) {
    const AVPacket* x = a.GetAVPacket();
    const AVPacket* y = b.GetAVPacket();
    return PacketTime(a) == PacketTime(b) && x->size == y->size &&
           (x->size <= 0 || std::memcmp(x->data, y->data, static_cast<size_t>(x->size)) == 0);
}

class DemuxerInput {
  public:
    // Opens the input and builds codec contexts and descriptions. Throws DemuxerException for an
    // unreadable or non-media input.
    DemuxerInput(const std::string& path, const DemuxerOptions& options);
    ~DemuxerInput();
    DemuxerInput(const DemuxerInput&) = delete;
    DemuxerInput& operator=(const DemuxerInput&) = delete;

    unsigned GetStreamCount() const { return static_cast<unsigned>(m_streams.size()); }
    const AVFormatContext* GetFormatContext() const { return m_format.get(); }
    unsigned long long GetSeekCount() const { return m_seekCalls.load(); }

    // Per stream; `index` is below GetStreamCount().
    intrusive_ptr<const Conf::IFormatCodec> GetDescription(unsigned index) const;
    MediaType GetMediaType(unsigned index) const;
    avTime GetDuration(unsigned index) const;
    avTime GetPosition(unsigned index) const;
    intrusive_ptr<IDataPacket> Read(unsigned index);
    void RequestSeek(unsigned index, avTime target);
    bool DoSeek(unsigned index);
    void Terminate(unsigned index);
    bool IsTerminated(unsigned index) const;
    void ReleaseInternalData(unsigned index);
    Core::Property GetStatistic(unsigned index) const;

  private:
    typedef intrusive_ptr<IDataPacket> Packet;
    typedef std::vector<std::pair<unsigned, Packet>> PacketList;

    struct Stream {
        intrusive_ptr<Conf::IFormatCodec> description;
        MediaType mediaType = MEDIA_TYPE_UNKNOWN;
        AVRational timeBase = {0, 1};
        int64_t startOffset = 0;  // the input's start in the stream's time base
        avTime duration = AV_NOPTS_VALUE;
        // Decode times for packets that come without any time (raw elementary streams), derived
        // the way the ffmpeg command does: the previous packet's decode time plus its duration.
        // In the stream's time base, moved by startOffset like the packets' own times;
        // AV_NOPTS_VALUE while no packet's duration is known.
        int64_t derivedStart = 0;  // where the clock starts: the stream's start on the timeline
        int64_t frameStep = 0;     // a packet's duration when libavformat gives none; 0: unknown
        int64_t nextDecodeTime = 0;
        bool keyed = false;            // a video stream whose decoding starts at key packets
        bool bitmapSubtitles = false;  // DVB, DVD, PGS, XSUB: display times inside the packets
        // A video stream whose codec reorders pictures: how long after its decode time a key
        // picture may be shown (pictures that follow it in decoding may be shown before it), and
        // one frame. A key packet known only by its decode time is judged as shown one frame
        // later for each B-picture that follows it in decoding, else as reorderLead later
        // (Seeking.cpp).
        avTime reorderLead = 0;
        avTime reorderStep = 0;
        // An audio stream: how far before a seek target its decoding starts, so that the audio
        // from the target on is what decoding from the start gives (see Seeking.cpp).
        avTime seekPreroll = 0;
        bool image = false;  // a video stream that its description flags as a still image
        // An attached picture (cover art): libavformat gives its one packet at the start and
        // again after every seek, so the stream ends once that packet has been read.
        bool attachedPicture = false;
        bool pictureRead = false;
        // An audio stream of a chained Ogg. Each part's packet times start again, in units of
        // that part's sample rate under the first part's time base; from the first time that goes
        // back, the stream's packets come without times, and the decoder's sample count carries
        // the timeline on. A seek gives the times back.
        bool chained = false;
        bool chainUntimed = false;
        int64_t chainLastPts = AV_NOPTS_VALUE;
        // Where this stream's next packet is expected on the timeline (after the input's
        // discontinuity offset); AV_NOPTS_VALUE when unknown.
        avTime nextTime = AV_NOPTS_VALUE;
        // A discontinuity moved the offset since this stream's last packet: its next one may
        // not land before nextTime either.
        bool afterDiscontinuity = false;
        std::deque<Packet> queue;
        size_t queuedBytes = 0;
        // Subtitle packets put back after a seek (RestoreShownSubtitles): the input brings each
        // of them once more at most, which is dropped.
        std::vector<Packet> restored;
        bool waitKey = false;  // drop packets up to the next key packet
        bool keySeen = false;  // the stream has shown key flags
        // AVI and QuickTime give a palette with a stream's first packet only, not after a seek:
        // the last one read, given again to the packets read after a seek until one of them is
        // admitted (paletteDue). paletteFirst: a stream whose first packet is read at open for
        // its palette (a video of 8 bits or fewer per pixel).
        std::vector<uint8_t> palette;
        bool paletteDue = false;
        bool paletteFirst = false;
        std::atomic<bool> terminated{false};
        std::atomic<avTime> position{AV_NOPTS_VALUE};
        unsigned long long packets = 0;
        unsigned long long bytes = 0;
        unsigned long long dropped = 0;

        // Empties the queue and its byte count together.
        void ClearQueue() {
            queue.clear();
            queuedBytes = 0;
        }
    };

    // One seek round: the targets of the streams that asked, performed at the first DoSeek (or
    // Read) and shared by the others.
    struct SeekRound {
        bool pending = false;
        bool performed = false;
        bool result = true;
        std::map<unsigned, avTime> targets;
    };

    // Late: the first key packet of a seeking stream lies after its target; Ended: a seeking
    // video stream has no key packet up to the end of the input.
    enum class ScanResult { Settled, Late, Ended };

    // Opens and probes the input, and begins the reading of its tail (m_tailReading).
    void OpenInput(const std::string& path, const DemuxerOptions& options);
    void BuildStream(unsigned index, const DemuxerOptions& options);
    // Moves each stream's stated end to where its packets end (StreamEnd.h).
    void FindStreamEnds();
    // Where a stream of one still picture ends: one frame at its frame rate after its start.
    avTime StillPictureEnd(const AVStream& st, const Stream& stream) const;
    avTime ToTimeline(int64_t value, const AVRational& timeBase) const;
    // The next packet of the input as a packet object of its stream, or null at the end.
    Packet ReadInputPacket(unsigned& index);
    // Applies the key-packet rule of a stream; false when the packet is dropped.
    bool Admit(Stream& stream, const Packet& packet);
    void Enqueue(Stream& stream, const Packet& packet);
    void Deliver(Stream& stream, const Packet& packet);
    bool PerformSeekRound();
    bool SeekTo(avTime target);
    // av_seek_frame by the default stream's index at `timestamp` (microseconds on the input's
    // own clock, SeekTimestamp), rounded down to that stream's time base; its result.
    int SeekByTime(int64_t timestamp, int flags);
    // After a seek before the start: moves the input to its beginning where the seek landed at
    // the default stream's first indexed packet with another stream's data before it; false when
    // that seek fails (the input's position is unknown then).
    bool RewindToEarliestEntry();
    // Positions the input at its first byte (for inputs that cannot seek by time).
    bool SeekToFirstByte();
    // The last seek went to the first byte (SeekToFirstByte), not by time.
    bool m_atFirstByte = false;
    // The argument of av_seek_frame for a timeline time, kept within what libavformat can
    // convert to the time base of the input's default stream.
    int64_t SeekTimestamp(avTime target) const;
    // `landing` is where the seek put the input on the timeline, AV_NOPTS_VALUE when unknown.
    void AfterSeek(avTime landing);
    // The chained-Ogg rule of a stream (Stream::chained) applied to a packet's times.
    void CarryChainedTimes(Stream& stream, AVPacket* packet) const;
    // Formats whose times may start again or jump (MPEG-TS files one after the other): as the
    // ffmpeg command does, a video or audio decode time that IsDiscontinuity (StreamEnd.h) finds
    // too far from the input's last one or before where its stream expected its next packet
    // moves the input's offset so that the packet follows the last one; every packet is moved by
    // the offset.
    void FollowDiscontinuity(Stream& stream, AVPacket* packet);
    // Keeps a packet's palette (Stream::palette), or gives it the stream's while one is due.
    static void KeepPalette(Stream& stream, AVPacket* packet);
    // At open: reads up to the first packet of each stream with Stream::paletteFirst, queuing
    // what it reads, so that its palette is known before any seek.
    void ReadFirstPalettes();
    // Fills in the decode time of a packet without times and advances the stream's clock.
    void DeriveDecodeTime(Stream& stream, AVPacket* packet) const;
    Packet TakeFront(Stream& stream);
    ScanResult Scan(PacketList& scanned);
    void Distribute(PacketList& scanned);
    // Where the look-back for subtitle events still shown at the seek targets reads, from an
    // index that lists every event (Matroska's cues): the events that begin from `from` on and
    // before their stream's target, the first of them (its stream, its index time, whether it is
    // the index's last entry) and the last one's time.
    struct LookbackPlan {
        bool indexed = false;  // false: no such index, read the whole window
        int events = 0;
        avTime first = AV_NOPTS_VALUE;
        avTime lastTime = AV_NOPTS_VALUE;
        unsigned stream = 0;
        int64_t timestamp = 0;
        bool last = false;
    };
    LookbackPlan PlanLookback(avTime from) const;
    // The packets of the seeking subtitle streams whose events are still shown at their targets
    // (Seeking.cpp); they may lie before where the seek lands. Moves the input.
    PacketList FindShownSubtitles();
    // Puts such packets at the front of their streams' queues, unless the seek brought them.
    void RestoreShownSubtitles(const PacketList& shown);
    // Into `preroll`: the packets of the seeking audio streams from their pre-roll before the
    // target up to the first packet of each in `scanned`, where the scan began later than that
    // (beside video, at the video's key packet). True when it looked, which moves the input.
    bool FindAudioPreroll(const PacketList& scanned, PacketList& preroll);
    // Reads the input on from where it stands for a look back: each packet, with its time, goes
    // to `take` until that returns false, the input ends, a packet lies after `stop` or the
    // look-back's bound of bytes is read. Returns the bytes read.
    size_t ReadLookback(avTime stop,
                        const std::function<bool(unsigned, const Packet&, avTime)>& take);
    void ClearQueues();

    // Detaches the codec contexts of a format context when destroyed.
    struct Detacher {
        const AVFormatContext* context = nullptr;
        ~Detacher();
    };

    const std::string m_path;
    const size_t m_maxQueued;
    const size_t m_maxQueuedBytes;
    mutable std::mutex m_mutex;
    // Declared in this order so that destruction detaches the codec contexts first, then frees
    // them, then closes the input, also when the constructor fails halfway.
    const InputSource* m_source = nullptr;
    Proc::SafeAVIOContext m_reader;  // of m_source; freed after m_format, which reads with it
    Proc::SafeAVFormatContext m_format;
    // Until the stream ends are found; it reads m_format, so it is stopped before that closes.
    std::unique_ptr<StreamTailReading> m_tailReading;
    // A raw video elementary stream's times as a reading from the start gives them, for the
    // packets read after a seek (CountedTimes.h); null for other inputs.
    std::unique_ptr<CountedTimes> m_countedTimes;
    std::vector<Proc::SafeAVCodecContext> m_codecs;
    Detacher m_detacher;
    std::vector<std::unique_ptr<Stream>> m_streams;
    avTime m_startTime = 0;  // the input's start, microseconds
    Proc::SafeAVPacket m_packet;
    bool m_eof = false;
    // FollowDiscontinuity: whether the format may restart its times, the offset (microseconds)
    // and the last video or audio time on the timeline.
    bool m_discontinuous = false;
    avTime m_discontinuityOffset = 0;
    avTime m_lastTime = AV_NOPTS_VALUE;
    SeekRound m_round;
    std::atomic<unsigned long long> m_seekCalls{0};
    unsigned long long m_seekRounds = 0;
    // The latest packet time the input has handed out (an index entry beyond it comes from the
    // container's index, not from what libavformat saw while reading), and the bytes of the
    // packets that the subtitle look-backs of all seeks read.
    avTime m_furthestRead = AV_NOPTS_VALUE;
    unsigned long long m_lookbackBytes = 0;
    // Every packet read from the input, for whichever stream and purpose (seeks included).
    unsigned long long m_inputPackets = 0;
    unsigned long long m_inputBytes = 0;
};

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
