// Seeking: one round per request, shared by the input's streams, with the back-off for inputs
// that land after the key packet a target needs (see Demuxer.h).
#include "Host/Demuxer/DemuxerInput.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "Host/Demuxer/CountedTimes.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Yoruna {
namespace Host {
namespace detail {

namespace {

const avTime kFirstBackoff = 1000000;  // 1 s
// A back-off doubles its distance each time, so the start is reached long before this.
const int kMaxBackoffs = 64;

// How far before its target a subtitle event that is still shown there is looked for (longer
// events are rare), and how much of the input a look back (for such events, or for the audio's
// pre-roll beside video) may read.
const avTime kSubtitleLookback = 10000000;
const size_t kLookbackBytes = 32u << 20;
// More pictures held back by a codec than any keeps: a damaged header.
const int kMostHeld = 16;
// Packets of an input lie roughly in time order; this much past the latest target nothing that
// starts before it comes any more.
const avTime kInterleaveSlack = 1000000;

// The earliest time among packets (presentation time, else decode time); the largest time when
// none has one.
avTime EarliestTime(const std::vector<std::pair<unsigned, intrusive_ptr<IDataPacket>>>& packets) {
    avTime earliest = std::numeric_limits<avTime>::max();
    for (const auto& entry : packets) {
        const avTime time = PacketTime(*entry.second);
        if (time != AV_NOPTS_VALUE) {
            earliest = std::min(earliest, time);
        }
    }
    return earliest;
}

// The pictures that follow a key picture in decoding and are shown before it: the B-pictures
// right after it, up to the next picture of another kind. libavcodec's parser of the codec reads
// each picture's kind from its header (the key packet first: it carries the headers the parser
// needs), over a context of its own, so the decoder's context stays untouched.
class LeadingPictures {
  public:
    explicit LeadingPictures(const AVCodecParameters* par)
        : m_parser(av_parser_init(par->codec_id)), m_context(avcodec_alloc_context3(nullptr)) {
        if (m_parser && m_context && avcodec_parameters_to_context(m_context.get(), par) >= 0) {
            // Each packet is one picture (libavformat split the input into them).
            m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
            m_usable = true;
        }
    }

    // Takes the stream's next packet; false once the count is known (Known) or cannot be: a kind
    // the parser cannot tell, or more such pictures than any codec shows before a key picture.
    bool Feed(const AVPacket& packet) {
        if (!m_usable || packet.data == nullptr || packet.size <= 0) {
            return false;
        }
        uint8_t* out = nullptr;
        int outSize = 0;
        m_parser->pict_type = AV_PICTURE_TYPE_NONE;
        av_parser_parse2(m_parser.get(), m_context.get(), &out, &outSize, packet.data, packet.size,
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (m_first) {
            m_first = false;
            return true;
        }
        if (m_parser->pict_type == AV_PICTURE_TYPE_B) {
            return ++m_count <= kMaxLeading;
        }
        m_known = m_parser->pict_type != AV_PICTURE_TYPE_NONE;
        return false;
    }

    bool Known() const { return m_known; }

  private:
    static const int kMaxLeading = 16;
    Proc::SafeAVCodecParser m_parser;
    Proc::SafeAVCodecContext m_context;
    bool m_usable = false;
    bool m_first = true;
    bool m_known = false;
    int m_count = 0;
};

}  // namespace

void DemuxerInput::RequestSeek(unsigned index, avTime target) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stream& stream = *m_streams.at(index);
    if (!m_round.pending || m_round.performed) {
        m_round = SeekRound();
    }
    m_round.pending = true;
    m_round.targets[index] = target == AV_NOPTS_VALUE ? 0 : std::max<avTime>(target, 0);
    stream.terminated.store(false);
    stream.position.store(AV_NOPTS_VALUE);
}

bool DemuxerInput::DoSeek(unsigned index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    (void)index;  // a round is shared by all streams of the input
    if (!m_round.pending) {
        return true;
    }
    if (!m_round.performed) {
        PerformSeekRound();
    }
    return m_round.result;
}

bool DemuxerInput::PerformSeekRound() {
    m_round.performed = true;
    m_round.result = false;
    ++m_seekRounds;
    avTime target = std::numeric_limits<avTime>::max();
    avTime latest = 0;
    bool video = false;
    avTime preroll = 0;
    for (const auto& entry : m_round.targets) {
        target = std::min(target, entry.second);
        latest = std::max(latest, entry.second);
        const Stream& stream = *m_streams[entry.first];
        video = video || stream.keyed;
        preroll = std::max(preroll, stream.seekPreroll);
    }
    // Audio decoding starts a little before the target, so that the codec has built up what the
    // audio at the target depends on; the decoder drops what lies before the target. Where video
    // seeks too, its key packet already lies before the target and the audio interleaved with it
    // starts there: moving the seek would cost a whole group of pictures more wherever the
    // target lies just after a key picture. A target within the pre-roll of the start seeks from
    // the beginning: a seek to 0 would land after the packets before 0 (AAC's priming in MP4)
    // that the audio at 0 is built on.
    if (target <= preroll) {
        target = -kFirstBackoff;
    } else if (!video) {
        target = SaturatingSub(target, preroll);
    }

    // A raw video elementary stream's seek lands at or before the latest target (a forward seek
    // only where nothing lies before it): the key packets up to there are to be known.
    if (m_countedTimes) {
        m_countedTimes->Cover(SeekTimestamp(SaturatingAdd(latest, kFirstBackoff)));
    }

    // Matroska and the like seek by the video's key packets: a subtitle event that began before
    // the key packet and is still shown at the target would be lost.
    const PacketList shown = FindShownSubtitles();

    PacketList scanned;
    // Where the back-off counts from: the target, or where a seek beyond the last key packet
    // actually landed (a target far beyond the end would take many steps to come back).
    avTime base = target;
    avTime backoff = 0;
    avTime previous = 0;
    avTime lastGood = 0;
    bool haveGood = false;
    // Where the scan that the round keeps began; unknown when the input had to settle elsewhere.
    avTime landed = AV_NOPTS_VALUE;
    for (int attempt = 0;; ++attempt) {
        // Seeks go by decode times, which lag behind presentation times: a seek to the very
        // start can land after the first key packet. A seek a whole back-off step before the
        // start lands at the input's beginning; nothing lies earlier.
        avTime at = std::max<avTime>(SaturatingSub(base, backoff), -kFirstBackoff);
        if (attempt > 0 && at >= previous) {
            // The back-off no longer moves the seek (a target near the end of the range of
            // times): only the beginning is left.
            at = -kFirstBackoff;
        }
        previous = at;
        if (!SeekTo(at) || (at <= -kFirstBackoff && !RewindToEarliestEntry())) {
            // The input's position is unknown now: settle on the last seek that worked, else on
            // the input's first byte (elementary streams without timestamps cannot seek by time).
            if (!(haveGood && SeekTo(lastGood)) && !SeekToFirstByte()) {
                return false;
            }
            Scan(scanned);
            break;
        }
        const ScanResult result = Scan(scanned);
        if (result == ScanResult::Settled || at <= -kFirstBackoff || attempt >= kMaxBackoffs) {
            landed = at;
            break;
        }
        if (result == ScanResult::Ended) {
            base = std::min(base, EarliestTime(scanned));
        }
        lastGood = at;
        haveGood = true;
        backoff = backoff == 0 ? kFirstBackoff : SaturatingAdd(backoff, backoff);
    }
    // Beside video the audio starts at the video's key packet, which may lie closer to the audio's
    // target than its pre-roll: its earlier packets are read from before, and the input returns
    // to where the scan landed, so that the video still starts at the same key packet.
    PacketList earlier;
    if (video && landed != AV_NOPTS_VALUE && landed > -kFirstBackoff &&
        FindAudioPreroll(scanned, earlier)) {
        if (!SeekTo(landed)) {
            return false;
        }
        Scan(scanned);
    }
    Distribute(scanned);
    // Before each stream's first packet of the scan: the scan again may begin at another packet
    // than the first time (an MPEG-TS demuxer keeps parts of packets across a seek).
    std::map<unsigned, avTime> firsts;
    for (const auto& entry : earlier) {
        const Stream& stream = *m_streams[entry.first];
        firsts.emplace(entry.first, stream.queue.empty() ? std::numeric_limits<avTime>::max()
                                                         : PacketTime(*stream.queue.front()));
    }
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
        Stream& stream = *m_streams[it->first];
        const avTime time = PacketTime(*it->second);
        if (time != AV_NOPTS_VALUE && time >= firsts[it->first]) {
            continue;
        }
        stream.queue.push_front(it->second);
        stream.queuedBytes += PacketBytes(*it->second);
    }
    RestoreShownSubtitles(shown);
    m_round.result = true;
    return true;
}

bool DemuxerInput::FindAudioPreroll(const PacketList& scanned, PacketList& preroll) {
    // Per seeking audio stream: where its decoding should start, and its first packet's time.
    struct Need {
        avTime from = AV_NOPTS_VALUE;
        avTime first = AV_NOPTS_VALUE;
        PacketList packets;
        bool reached = false;
    };
    std::map<unsigned, Need> needs;
    for (const auto& entry : scanned) {
        const auto target = m_round.targets.find(entry.first);
        const Stream& stream = *m_streams[entry.first];
        if (target == m_round.targets.end() || stream.mediaType != MEDIA_TYPE_AUDIO ||
            stream.seekPreroll <= 0 || needs.count(entry.first) != 0) {
            continue;
        }
        Need need;
        need.from = SaturatingSub(target->second, stream.seekPreroll);
        need.first = PacketTime(*entry.second);
        if (need.first != AV_NOPTS_VALUE && need.first > need.from) {
            needs.emplace(entry.first, need);
        }
    }
    preroll.clear();
    if (needs.empty()) {
        return false;
    }
    avTime from = std::numeric_limits<avTime>::max();
    avTime latest = 0;
    for (const auto& entry : needs) {
        from = std::min(from, entry.second.from);
        latest = std::max(latest, entry.second.first);
    }
    if (!SeekTo(from)) {
        return true;
    }
    size_t open = needs.size();
    ReadLookback(SaturatingAdd(latest, kInterleaveSlack),
                 [&](unsigned index, const Packet& packet, avTime time) {
                     const auto it = needs.find(index);
                     if (it == needs.end() || it->second.reached) {
                         return true;
                     }
                     Need& need = it->second;
                     if (time != AV_NOPTS_VALUE && time >= need.first) {
                         need.reached = true;
                         return --open > 0;
                     }
                     if (time != AV_NOPTS_VALUE && time <= need.from) {
                         // Decoding starts at the last packet that begins at or before where it
                         // should.
                         need.packets.clear();
                     }
                     if (!need.packets.empty() || time != AV_NOPTS_VALUE) {
                         need.packets.emplace_back(index, packet);
                     }
                     return true;
                 });
    // A stream whose packets did not reach its first scanned one would have a hole: it keeps
    // the scan's start.
    for (const auto& entry : needs) {
        if (entry.second.reached) {
            preroll.insert(preroll.end(), entry.second.packets.begin(), entry.second.packets.end());
        }
    }
    return true;
}

DemuxerInput::LookbackPlan DemuxerInput::PlanLookback(avTime from) const {
    // Matroska's cues list every subtitle event (libavformat reads them at the first seek); an
    // index that also lists events beyond anything read holds them, and names each event of the
    // window. Events that begin while another is shown are indexed by cues only.
    LookbackPlan plan;
    // Only these containers index every packet (Matroska's cues, MP4's sample tables, AVI's
    // index); elsewhere libavformat's index holds what reading and seeking happened to meet (an
    // MPEG-TS seek's search), and an event missing from it would be skipped.
    const char* name = m_format->iformat != nullptr ? m_format->iformat->name : "";
    if (std::strncmp(name, "matroska", 8) != 0 && std::strncmp(name, "mov,", 4) != 0 &&
        std::strcmp(name, "avi") != 0) {
        return plan;
    }
    for (const auto& entry : m_round.targets) {
        const Stream& stream = *m_streams[entry.first];
        if (stream.mediaType != MEDIA_TYPE_SUBTITLE || entry.second <= 0) {
            continue;
        }
        AVStream* st = m_format->streams[entry.first];
        const int count = avformat_index_get_entries_count(st);
        const AVIndexEntry* last = count > 0 ? avformat_index_get_entry(st, count - 1) : nullptr;
        const avTime lastTime =
            last != nullptr ? ToTimeline(last->timestamp, stream.timeBase) : AV_NOPTS_VALUE;
        if (lastTime == AV_NOPTS_VALUE ||
            (m_furthestRead != AV_NOPTS_VALUE && lastTime <= m_furthestRead)) {
            plan.indexed = false;
            return plan;
        }
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* index = avformat_index_get_entry(st, i);
            const avTime time = ToTimeline(index->timestamp, stream.timeBase);
            if (time == AV_NOPTS_VALUE || time < from || time >= entry.second) {
                continue;
            }
            ++plan.events;
            plan.lastTime = std::max(plan.lastTime, time);
            if (plan.first == AV_NOPTS_VALUE || time < plan.first) {
                plan.first = time;
                plan.stream = entry.first;
                plan.timestamp = index->timestamp;
                plan.last = i == count - 1;
            }
        }
    }
    plan.indexed = true;
    return plan;
}

DemuxerInput::PacketList DemuxerInput::FindShownSubtitles() {
    PacketList shown;
    avTime earliest = std::numeric_limits<avTime>::max();
    avTime latest = 0;
    for (const auto& entry : m_round.targets) {
        if (m_streams[entry.first]->mediaType == MEDIA_TYPE_SUBTITLE && entry.second > 0) {
            earliest = std::min(earliest, entry.second);
            latest = std::max(latest, entry.second);
        }
    }
    const avTime from = std::max<avTime>(SaturatingSub(earliest, kSubtitleLookback), 0);
    if (earliest == std::numeric_limits<avTime>::max()) {
        return shown;
    }
    // An input of subtitles alone is read from its first byte where the window reaches the
    // start: its index leads a seek to the last packet of the first time (a .sup's first display
    // set would lose all but its end segment).
    const bool subtitlesOnly = std::all_of(
        m_streams.begin(), m_streams.end(),
        [](const std::unique_ptr<Stream>& s) { return s->mediaType == MEDIA_TYPE_SUBTITLE; });
    const bool fromFirstByte = from == 0 && subtitlesOnly && SeekToFirstByte();
    if (!fromFirstByte &&
        !SeekTo(std::max<avTime>(SaturatingSub(earliest, kSubtitleLookback), -kFirstBackoff))) {
        return shown;
    }
    // With an index of the events, reading starts at the first event of the window and ends with
    // the last one before the target; a window without events costs no reading at all.
    LookbackPlan plan;
    if (!fromFirstByte) {
        plan = PlanLookback(from);
    }
    if (plan.indexed) {
        if (plan.events == 0) {
            return shown;
        }
        // By the subtitle stream's own index, so that the input lands at that event's cluster
        // rather than at the video's key packet before it. libavformat refuses a seek to the last
        // entry of an index; the video's key packet serves there.
        ++m_seekCalls;
        if (!plan.last && av_seek_frame(m_format.get(), static_cast<int>(plan.stream),
                                        plan.timestamp, AVSEEK_FLAG_BACKWARD) >= 0) {
            AfterSeek(plan.first);
        } else if (!SeekTo(plan.first)) {
            return shown;
        }
    }
    int events = 0;
    m_lookbackBytes +=
        ReadLookback(SaturatingAdd(latest, kInterleaveSlack),
                     [&](unsigned index, const Packet& packet, avTime time) {
                         // Past the last indexed event, once every one has come (events of one time
                         // share an index entry).
                         if (time != AV_NOPTS_VALUE && plan.indexed && events >= plan.events &&
                             time > plan.lastTime) {
                             return false;
                         }
                         const auto target = m_round.targets.find(index);
                         if (target == m_round.targets.end() ||
                             m_streams[index]->mediaType != MEDIA_TYPE_SUBTITLE ||
                             time == AV_NOPTS_VALUE || time > target->second) {
                             return true;
                         }
                         const bool bitmap = m_streams[index]->bitmapSubtitles;
                         // A bitmap event at the target itself goes back whole: where its packets
                         // share one time (a PGS display set in a .sup), the index leads a seek to
                         // the last of them.
                         if (time == target->second && !bitmap) {
                             return true;
                         }
                         if (time >= from) {
                             ++events;
                         }
                         // A bitmap event's display times are in its packet (a DVB page's
                         // time-out, DVD's stop command; AVI times XSUB packets by chunk counts),
                         // and so are those of a text packet without a duration: each packet of
                         // the window goes back, and the decoder drops the events that are over
                         // by the target.
                         const bool shownAtTarget =
                             bitmap || packet->GetDuration() <= 0
                                 ? time >= from
                                 : SaturatingAdd(time, packet->GetDuration()) > target->second;
                         if (shownAtTarget) {
                             shown.emplace_back(index, packet);
                         }
                         return true;
                     });
    return shown;
}

size_t DemuxerInput::ReadLookback(
    avTime stop, const std::function<bool(unsigned, const Packet&, avTime)>& take) {
    size_t bytes = 0;
    while (bytes < kLookbackBytes) {
        unsigned index = 0;
        const Packet packet = ReadInputPacket(index);
        if (!packet) {
            break;
        }
        bytes += PacketBytes(*packet);
        const avTime time = PacketTime(*packet);
        if ((time != AV_NOPTS_VALUE && time > stop) || !take(index, packet, time)) {
            break;
        }
    }
    return bytes;
}

void DemuxerInput::RestoreShownSubtitles(const PacketList& shown) {
    // Each packet the seek brought stands for one of the packets found; packets of one time may
    // be alike (the end segments of two PGS display sets), so each is matched once.
    std::vector<bool> brought(shown.size(), false);
    std::map<unsigned, std::vector<bool>> matched;
    for (size_t i = 0; i < shown.size(); ++i) {
        const std::deque<Packet>& queue = m_streams[shown[i].first]->queue;
        std::vector<bool>& used = matched[shown[i].first];
        used.resize(queue.size(), false);
        for (size_t q = 0; q < queue.size() && !brought[i]; ++q) {
            if (!used[q] && SamePacket(*queue[q], *shown[i].second)) {
                used[q] = true;
                brought[i] = true;
            }
        }
    }
    for (size_t i = shown.size(); i-- > 0;) {
        if (!brought[i]) {
            Stream& stream = *m_streams[shown[i].first];
            stream.queue.push_front(shown[i].second);
            stream.queuedBytes += PacketBytes(*shown[i].second);
            stream.restored.push_back(shown[i].second);
        }
    }
}

int64_t DemuxerInput::SeekTimestamp(avTime target) const {
    int64_t timestamp = SaturatingAdd(target, m_startTime);
    // av_seek_frame converts the time to the default stream's time base with av_rescale, whose
    // overflow gives AV_NOPTS_VALUE, a seek to the very start. A time base finer than
    // microseconds (MP3, raw AAC) overflows with times far beyond any end.
    const int index = av_find_default_stream_index(m_format.get());
    if (index < 0) {
        return timestamp;
    }
    const AVRational timeBase = m_format->streams[index]->time_base;
    if (timeBase.num <= 0 || timeBase.den <= 0) {
        return timestamp;
    }
    const int64_t limit = av_rescale_rnd(std::numeric_limits<int64_t>::max() / 2,
                                         static_cast<int64_t>(AV_TIME_BASE) * timeBase.num,
                                         timeBase.den, AV_ROUND_DOWN);
    if (limit == AV_NOPTS_VALUE) {
        return timestamp;  // no time in microseconds overflows in this time base
    }
    return std::min(std::max(timestamp, -limit), limit);
}

int DemuxerInput::SeekByTime(int64_t timestamp, int flags) {
    ++m_seekCalls;
    // av_seek_frame would convert the time to the default stream's time base rounding to the
    // nearest unit: a target in the second half of a frame (1.5 s at 25 fps is frame 37.5) would
    // seek to the next frame, and a backward seek would land on a key picture after the target
    // (one back-off of a second more to read). Converted here, rounding down.
    const int index = av_find_default_stream_index(m_format.get());
    if (index >= 0) {
        const AVRational timeBase = m_format->streams[index]->time_base;
        if (timeBase.num > 0 && timeBase.den > 0) {
            const int64_t inStream =
                av_rescale_rnd(timestamp, timeBase.den,
                               static_cast<int64_t>(AV_TIME_BASE) * timeBase.num, AV_ROUND_DOWN);
            return av_seek_frame(m_format.get(), index, inStream, flags);
        }
    }
    return av_seek_frame(m_format.get(), -1, timestamp, flags);
}

bool DemuxerInput::SeekTo(avTime target) {
    m_atFirstByte = false;
    const int64_t timestamp = SeekTimestamp(target);
    // Before the first key frame a backward seek finds nothing; the next one is the best.
    int ret = SeekByTime(timestamp, AVSEEK_FLAG_BACKWARD);
    const AVInputFormat* input = m_format->iformat;
    const bool videoOnly = m_format->nb_streams == 1 &&
                           m_format->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (ret < 0 && target < 0 && videoOnly && input->read_seek == nullptr &&
        input->read_timestamp == nullptr && (input->flags & AVFMT_GENERIC_INDEX) != 0 &&
        SeekToFirstByte()) {
        // A video elementary stream seeks by the key packets it has indexed while reading, and a
        // first packet whose decode time was not known yet (MPEG-4 with B-frames) is not among
        // them: a seek to the start would land at the second key packet. Its first byte is the
        // start.
        return true;
    }
    if (ret < 0) {
        ret = SeekByTime(timestamp, 0);
    }
    if (ret < 0 && target < 0) {
        // Some demuxers refuse any time before the start (a single image): the start it is.
        ret = SeekByTime(SeekTimestamp(0), AVSEEK_FLAG_BACKWARD);
    }
    if (ret < 0) {
        return false;
    }
    AfterSeek(target);
    return true;
}

bool DemuxerInput::RewindToEarliestEntry() {
    if (m_atFirstByte) {
        return true;  // nothing lies before the first byte
    }
    // A seek by time goes by the default stream's index and drops every packet before the time of
    // the entry it lands at (Matroska: its cues list the video only). Where another stream starts
    // before that entry (audio before the first picture), even a seek before the start would lose
    // that stream's beginning.
    const int fallback = av_find_default_stream_index(m_format.get());
    if (fallback < 0 || avformat_index_get_entries_count(m_format->streams[fallback]) <= 0) {
        return true;
    }
    const AVStream* landingStream = m_format->streams[fallback];
    const AVIndexEntry* landing = avformat_index_get_entry(m_format->streams[fallback], 0);
    bool startsBefore = false;
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        const AVStream* st = m_format->streams[i];
        startsBefore =
            startsBefore || (st->start_time != AV_NOPTS_VALUE &&
                             av_compare_ts(st->start_time, st->time_base, landing->timestamp,
                                           landingStream->time_base) < 0);
    }
    if (!startsBefore) {
        return true;
    }
    // The entry nearest the input's beginning, of any stream (libavformat indexes the packets it
    // read besides the cues), the earliest of those at one position: the seek drops nothing
    // before it. Its stream's index must lead to it by its time (damaged times may not).
    int stream = fallback;
    int64_t timestamp = landing->timestamp;
    int64_t position = landing->pos;
    const int flags = AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY;
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        AVStream* st = m_format->streams[i];
        const int count = avformat_index_get_entries_count(st);
        for (int e = 0; e < count; ++e) {
            const AVIndexEntry* entry = avformat_index_get_entry(st, e);
            const bool nearer =
                position < 0 || entry->pos < position ||
                (entry->pos == position && av_compare_ts(entry->timestamp, st->time_base, timestamp,
                                                         m_format->streams[stream]->time_base) < 0);
            if (entry->pos >= 0 && nearer &&
                av_index_search_timestamp(st, entry->timestamp, flags) == e) {
                stream = static_cast<int>(i);
                timestamp = entry->timestamp;
                position = entry->pos;
            }
        }
    }
    ++m_seekCalls;
    if (av_seek_frame(m_format.get(), stream, timestamp, flags) < 0) {
        return false;
    }
    AfterSeek(AV_NOPTS_VALUE);
    return true;
}

bool DemuxerInput::SeekToFirstByte() {
    const AVInputFormat* input = m_format->iformat;
    if (input == nullptr || (input->flags & AVFMT_NO_BYTE_SEEK) != 0) {
        return false;
    }
    ++m_seekCalls;
    // libavformat moves a position before the data to the data's start.
    if (av_seek_frame(m_format.get(), -1, 0, AVSEEK_FLAG_BYTE) < 0) {
        return false;
    }
    AfterSeek(AV_NOPTS_VALUE);
    m_atFirstByte = true;
    return true;
}

void DemuxerInput::AfterSeek(avTime landing) {
    ClearQueues();
    if (m_countedTimes) {
        m_countedTimes->Landed();
    }
    m_eof = false;
    // The times after a seek are those libavformat gives again.
    m_discontinuityOffset = 0;
    m_lastTime = AV_NOPTS_VALUE;
    for (auto& stream : m_streams) {
        // Derived decode times count again from where the seek landed (the stream's start when
        // that is unknown or earlier); packets with times of their own re-anchor the clock.
        stream->nextDecodeTime = stream->derivedStart;
        if (landing != AV_NOPTS_VALUE && landing > 0) {
            const int64_t at = av_rescale_q(landing, kMicroseconds, stream->timeBase);
            if (at != AV_NOPTS_VALUE && at > stream->derivedStart) {
                stream->nextDecodeTime = at;
            }
        }
        stream->waitKey = stream->keyed;
        stream->paletteDue = !stream->palette.empty();
        stream->restored.clear();
        stream->chainUntimed = false;
        stream->chainLastPts = AV_NOPTS_VALUE;
        stream->nextTime = AV_NOPTS_VALUE;
        stream->position.store(AV_NOPTS_VALUE);
        // libavformat hands out attached pictures again after a seek.
        stream->pictureRead = false;
    }
}

DemuxerInput::ScanResult DemuxerInput::Scan(PacketList& scanned) {
    scanned.clear();
    // The first key packet is looked for in every video stream (Distribute starts them there)
    // and, to judge the seek, in the seeking video and audio streams.
    const size_t count = m_streams.size();
    std::vector<char> wanted(count, 0);
    size_t remaining = 0;
    for (size_t i = 0; i < count; ++i) {
        const Stream& stream = *m_streams[i];
        const bool judged = m_round.targets.count(static_cast<unsigned>(i)) != 0 &&
                            (stream.keyed || stream.mediaType == MEDIA_TYPE_AUDIO);
        if (stream.keyed || judged) {
            wanted[i] = 1;
            ++remaining;
        }
    }
    // No stream may get more than its queue holds: Distribute would drop the oldest, which are
    // the first packets after the seek.
    std::vector<size_t> packets(count, 0);
    std::vector<size_t> bytes(count, 0);
    // Seeking streams whose key packet, known only by its decode time, lies so shortly before the
    // target that pictures shown before it may cover the target: they are counted.
    std::vector<std::unique_ptr<LeadingPictures>> leads(count);
    std::vector<avTime> lastLeading(count, AV_NOPTS_VALUE);
    bool ended = false;
    bool full = false;
    while (remaining > 0 && !full) {
        unsigned from = 0;
        Packet packet = ReadInputPacket(from);
        if (!packet) {
            ended = true;
            break;
        }
        scanned.emplace_back(from, packet);
        bytes[from] += PacketBytes(*packet);
        full = ++packets[from] >= m_maxQueued || bytes[from] >= m_maxQueuedBytes;
        const Stream& stream = *m_streams[from];
        const auto target = m_round.targets.find(from);
        if (leads[from]) {
            // Decode times count the packets: the key picture is shown at the decode time of the
            // last picture shown before it. The first pictures after the codec was flushed are
            // timed right only once as many packets as it holds back have followed them (H.264
            // with pyramids holds two): the target must lie that many frames later still.
            const avTime decodeTime = packet->GetDecodeTime();
            if (leads[from]->Feed(*packet->GetAVPacket())) {
                if (decodeTime != AV_NOPTS_VALUE) {
                    lastLeading[from] = std::max(lastLeading[from], decodeTime);
                }
                continue;
            }
            const avTime step = decodeTime != AV_NOPTS_VALUE && decodeTime > lastLeading[from]
                                    ? decodeTime - lastLeading[from]
                                    : stream.reorderStep;
            const int held = m_format->streams[from]->codecpar->video_delay;
            const avTime shown =
                leads[from]->Known() && held > 0 && held <= kMostHeld && step <= stream.reorderLead
                    ? SaturatingAdd(lastLeading[from], held * step)
                    : SaturatingAdd(lastLeading[from], stream.reorderLead);
            leads[from].reset();
            wanted[from] = 0;
            --remaining;
            if (shown > target->second) {
                return ScanResult::Late;
            }
            continue;
        }
        // Audio packets all start decoding; only video waits for a key packet.
        if (!wanted[from] || (stream.keyed && !packet->IsKeyFrame())) {
            continue;
        }
        if (target != m_round.targets.end()) {
            // A key picture known only by its decode time (AVI, elementary streams, MPEG
            // program streams) is shown after the pictures that follow it in decoding and are
            // shown before it; where those may cover the target, they must come from an earlier
            // key packet. Where decode times count the packets (all but the MPEG system layer,
            // whose decode times run a fixed delay ahead of the display), those pictures are
            // counted.
            avTime time = packet->GetTime();
            const avTime decodeTime = packet->GetDecodeTime();
            if (time == AV_NOPTS_VALUE && decodeTime != AV_NOPTS_VALUE) {
                time = SaturatingAdd(decodeTime, stream.reorderLead);
                if (!m_discontinuous && decodeTime <= target->second && time > target->second) {
                    auto lead =
                        std::make_unique<LeadingPictures>(m_format->streams[from]->codecpar);
                    if (lead->Feed(*packet->GetAVPacket())) {
                        leads[from] = std::move(lead);
                        lastLeading[from] = decodeTime;
                        continue;
                    }
                }
            }
            if (time != AV_NOPTS_VALUE && time > target->second) {
                return ScanResult::Late;
            }
        }
        wanted[from] = 0;
        --remaining;
    }
    // The pictures after a key packet were not all read (the queue's bound, the input's end):
    // it counts as late as the stream's reordering allows.
    for (const std::unique_ptr<LeadingPictures>& lead : leads) {
        if (lead) {
            return ScanResult::Late;
        }
    }
    // A seeking video stream without a key packet up to the end of the input (or for as many
    // packets as may be queued) landed after its last key packet before the target. A seeking
    // audio stream may simply have ended earlier than the target.
    if (ended || remaining > 0) {
        for (const auto& entry : m_round.targets) {
            if (wanted[entry.first] && m_streams[entry.first]->keyed) {
                return ended ? ScanResult::Ended : ScanResult::Late;
            }
        }
    }
    return ScanResult::Settled;
}

void DemuxerInput::Distribute(PacketList& scanned) {
    // A video stream with a key packet among those read starts there.
    for (const auto& entry : scanned) {
        Stream& stream = *m_streams[entry.first];
        if (stream.keyed && entry.second->IsKeyFrame()) {
            stream.keySeen = true;
        }
    }
    for (auto& entry : scanned) {
        Stream& stream = *m_streams[entry.first];
        if (Admit(stream, entry.second)) {
            Enqueue(stream, entry.second);
        }
    }
    scanned.clear();
}

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
