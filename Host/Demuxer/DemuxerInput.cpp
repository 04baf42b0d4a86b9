#include "Host/Demuxer/DemuxerInput.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <boost/property_tree/ptree.hpp>

#include "Host/FFWrapper/FFWrapper.h"
#include "Host/MediaTypes/DataFF.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace Yoruna {
namespace Host {
namespace detail {

namespace {

const avTime kFirstBackoff = 1000000;  // 1 s
// A back-off doubles its distance each time, so the start is reached long before this.
const int kMaxBackoffs = 64;
// av_read_frame may ask to be called again; a demuxer that keeps asking is treated as ended.
const int kMaxRetries = 64;
const int kDefaultDvbWidth = 720;
const int kDefaultDvbHeight = 576;
const AVRational kMicroseconds = {1, 1000000};

std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(error, text, sizeof(text)) < 0) {
        return "error " + std::to_string(error);
    }
    return text;
}

[[noreturn]] void ThrowInputError(const std::string& description) {
    YORUNA_THROW(DemuxerException() << TagDescription(description));
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A still picture: an attached picture (cover art), a picture read by one of libavformat's image
// demuxers, or the single frame of an intra-only codec.
bool IsImage(const AVFormatContext* format, const AVStream* stream,
             const AVCodecDescriptor* descriptor) {
    if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
        return true;
    }
    const std::string name =
        format->iformat != nullptr && format->iformat->name != nullptr ? format->iformat->name : "";
    if (name == "image2") {
        // image2 also reads numbered sequences; only a single file is one picture.
        return stream->nb_frames <= 1 &&
               (stream->duration == AV_NOPTS_VALUE || stream->duration <= 1);
    }
    if (EndsWith(name, "_pipe") || name == "image2pipe") {
        return true;
    }
    return descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0 &&
           stream->nb_frames == 1;
}

// The earliest time among packets (presentation time, else decode time); the largest time when
// none has one.
avTime EarliestTime(const std::vector<std::pair<unsigned, intrusive_ptr<IDataPacket>>>& packets) {
    avTime earliest = std::numeric_limits<avTime>::max();
    for (const auto& entry : packets) {
        const avTime time = entry.second->GetTime() != AV_NOPTS_VALUE
                                ? entry.second->GetTime()
                                : entry.second->GetDecodeTime();
        if (time != AV_NOPTS_VALUE) {
            earliest = std::min(earliest, time);
        }
    }
    return earliest;
}

// The duration of one packet of a stream in its time base, for packets that come without one:
// a frame at the stream's frame rate (video), a frame of the codec's frame size (audio); 0 when
// unknown.
int64_t FrameStep(const AVStream* stream) {
    const AVRational timeBase = stream->time_base;
    if (timeBase.num <= 0 || timeBase.den <= 0) {
        return 0;
    }
    const AVCodecParameters* par = stream->codecpar;
    int64_t step = 0;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        AVRational rate = stream->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) {
            rate = stream->r_frame_rate;
        }
        if (rate.num > 0 && rate.den > 0) {
            step = av_rescale_q(1, av_inv_q(rate), timeBase);
        }
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->frame_size > 0 &&
               par->sample_rate > 0) {
        step = av_rescale_q(par->frame_size, AVRational{1, par->sample_rate}, timeBase);
    }
    // av_rescale_q gives AV_NOPTS_VALUE for a result out of range.
    return step > 0 ? step : 0;
}

// The bytes a packet holds, as the queue bounds and statistics count them.
size_t PacketBytes(const IDataPacket& packet) {
    return static_cast<size_t>(std::max(packet.GetAVPacket()->size, 0));
}

// Empties a stream's queue and its byte count together.
template <class Stream>
void ClearQueue(Stream& stream) {
    stream.queue.clear();
    stream.queuedBytes = 0;
}

template <class Description>
void SetInteger(Description& description, const std::string& key, long long value) {
    description.m_properties.template SetChildT<long long>(key, value);
}

}  // namespace

DemuxerInput::Detacher::~Detacher() {
    if (context != nullptr) {
        DetachStreamCodecContexts(context);
    }
}

DemuxerInput::DemuxerInput(const std::string& path, const DemuxerOptions& options)
    : m_path(path),
      m_maxQueued(std::max<size_t>(options.maxQueuedPackets, 1)),
      m_maxQueuedBytes(std::max<size_t>(options.maxQueuedBytes, 1)) {
    m_packet.reset(av_packet_alloc());
    if (!m_packet) {
        throw std::bad_alloc();
    }
    OpenInput(path);
    const AVFormatContext* format = m_format.get();
    m_startTime = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    m_detacher.context = format;
    m_codecs.reserve(format->nb_streams);
    m_streams.reserve(format->nb_streams);
    bool media = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        BuildStream(i, options);
        media = media || m_streams.back()->description;
    }
    // Data streams alone (timecodes, attachments) are nothing a decoder can work on.
    if (!media) {
        ThrowInputError("Input '" + path + "' holds no media streams");
    }
}

DemuxerInput::~DemuxerInput() {}

void DemuxerInput::OpenInput(const std::string& path) {
    AVFormatContext* format = nullptr;
    // libavformat frees the context itself when opening fails.
    int ret = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        ThrowInputError("Can't open input '" + path + "': " + ErrorText(ret));
    }
    m_format.reset(format);
    ret = avformat_find_stream_info(format, nullptr);
    if (ret < 0) {
        ThrowInputError("Can't read the streams of input '" + path + "': " + ErrorText(ret));
    }
    if (format->nb_streams == 0) {
        ThrowInputError("Input '" + path + "' holds no media streams");
    }
}

void DemuxerInput::BuildStream(unsigned index, const DemuxerOptions& options) {
    AVFormatContext* format = m_format.get();
    const AVStream* st = format->streams[index];
    const AVCodecParameters* par = st->codecpar;

    Proc::SafeAVCodecContext codec(avcodec_alloc_context3(nullptr));
    if (!codec) {
        throw std::bad_alloc();
    }
    const int ret = avcodec_parameters_to_context(codec.get(), par);
    if (ret < 0) {
        ThrowInputError("Can't set up the codec of stream " + std::to_string(index) +
                        " of input '" + m_path + "': " + ErrorText(ret));
    }
    // The context looks like the one that libavformat used to keep beside an opened stream.
    codec->time_base = st->time_base;
    codec->pkt_timebase = st->time_base;
    m_codecs.push_back(std::move(codec));
    AttachStreamCodecContext(format, index, m_codecs.back().get());

    std::unique_ptr<Stream> stream(new Stream);
    stream->timeBase = st->time_base;
    const int64_t offset = av_rescale_q(m_startTime, AV_TIME_BASE_Q, st->time_base);
    stream->startOffset = offset != AV_NOPTS_VALUE ? offset : 0;
    if (st->start_time != AV_NOPTS_VALUE) {
        stream->derivedStart = SaturatingSub(st->start_time, stream->startOffset);
    }
    stream->nextDecodeTime = stream->derivedStart;
    stream->frameStep = FrameStep(st);

    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id);
    const bool attachedPicture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    // Timed thumbnails carry the same flag but are a track of many pictures.
    stream->attachedPicture =
        attachedPicture && (st->disposition & AV_DISPOSITION_TIMED_THUMBNAILS) == 0;
    intrusive_ptr<Conf::IFormatCodec> description;
    switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
            intrusive_ptr<Conf::IFormatCodecVideo> video = Conf::IFormatCodecVideo::Create();
            SetInteger(*video, Conf::IFormatCodecVideo::TAG_WIDTH, par->width);
            SetInteger(*video, Conf::IFormatCodecVideo::TAG_HEIGHT, par->height);
            video->m_properties.SetChildT<bool>(Conf::IFormatCodecVideo::TAG_IMAGE_FLAG,
                                                IsImage(format, st, descriptor));
            description = video;
            stream->mediaType = MEDIA_TYPE_VIDEO;
            stream->keyed = !attachedPicture;
            break;
        }
        case AVMEDIA_TYPE_AUDIO: {
            intrusive_ptr<Conf::IFormatCodecAudio> audio = Conf::IFormatCodecAudio::Create();
            const unsigned long long mask =
                par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0;
            Conf::SampleInfo info;
            info.Init(Proc::SampleFormatYorunaFromFFMPEG(static_cast<AVSampleFormat>(par->format)),
                      par->sample_rate, Proc::ChannelLayoutYorunaFromFFMPEG(mask));
            // Without a known layout the count still is known.
            info.m_channels = par->ch_layout.nb_channels;
            audio->SetSampleInfo(info);
            SetInteger(*audio, Conf::IFormatCodecAudio::TAG_SAMPLE_RATE, par->sample_rate);
            SetInteger(*audio, Conf::IFormatCodecAudio::TAG_CHANNELS, par->ch_layout.nb_channels);
            description = audio;
            stream->mediaType = MEDIA_TYPE_AUDIO;
            break;
        }
        case AVMEDIA_TYPE_SUBTITLE: {
            intrusive_ptr<Conf::IFormatCodecSubtitle> subtitle =
                Conf::IFormatCodecSubtitle::Create();
            // DVB bitmaps are drawn for the picture they are shown over.
            int width = kDefaultDvbWidth;
            int height = kDefaultDvbHeight;
            for (unsigned i = 0; i < format->nb_streams; ++i) {
                const AVCodecParameters* other = format->streams[i]->codecpar;
                if (other->codec_type == AVMEDIA_TYPE_VIDEO && other->width > 0 &&
                    other->height > 0) {
                    width = other->width;
                    height = other->height;
                    break;
                }
            }
            SetInteger(*subtitle, Conf::IFormatCodecSubtitle::TAG_DVB_WIDTH, width);
            SetInteger(*subtitle, Conf::IFormatCodecSubtitle::TAG_DVB_HEIGHT, height);
            subtitle->m_properties.SetChildT<std::string>(
                Conf::IFormatCodecSubtitle::TAG_CHARSET_ENCODING,
                options.charset.empty() ? Conf::IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING
                                        : options.charset);
            description = subtitle;
            stream->mediaType = MEDIA_TYPE_SUBTITLE;
            break;
        }
        default:
            break;
    }

    if (description) {
        description->m_properties.SetChildT<std::string>(Conf::IFormatCodec::TAG_CODEC_ID,
                                                         avcodec_get_name(par->codec_id));
        // Codecs with a lossless mode besides their lossy one (h264, hevc) say both; only a
        // codec that is never lossy makes the stream lossless.
        const int props = descriptor != nullptr ? descriptor->props : 0;
        description->m_properties.SetChildT<bool>(
            Conf::IFormatCodec::TAG_LOSSLESS,
            (props & AV_CODEC_PROP_LOSSLESS) != 0 && (props & AV_CODEC_PROP_LOSSY) == 0);
        // The tags may contain '.', which the decoders read as the path separator.
        typedef boost::property_tree::ptree::path_type Path;
        boost::property_tree::ptree& runtime = description->GetInternalProperties();
        runtime.put<void*>(Path(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT, '.'),
                           static_cast<void*>(format));
        runtime.put<unsigned>(Path(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, '.'), index);
    }
    stream->description = description;

    // Where the stream ends on the timeline: its own start plus its own duration.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        const avTime length = av_rescale_q(st->duration, st->time_base, kMicroseconds);
        avTime start = ToTimeline(st->start_time, st->time_base);
        if (start == AV_NOPTS_VALUE) {
            start = 0;
        }
        if (length != AV_NOPTS_VALUE) {
            stream->duration = SaturatingAdd(start, length);
        }
    }
    if (stream->duration == AV_NOPTS_VALUE && format->duration != AV_NOPTS_VALUE &&
        format->duration > 0) {
        stream->duration = format->duration;
    }
    m_streams.push_back(std::move(stream));
}

avTime DemuxerInput::ToTimeline(int64_t value, const AVRational& timeBase) const {
    if (value == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    // av_rescale_q gives AV_NOPTS_VALUE for a result out of range.
    const avTime time = av_rescale_q(value, timeBase, kMicroseconds);
    if (time == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    return SaturatingSub(time, m_startTime);
}

intrusive_ptr<const Conf::IFormatCodec> DemuxerInput::GetDescription(unsigned index) const {
    return m_streams.at(index)->description;
}

MediaType DemuxerInput::GetMediaType(unsigned index) const {
    return m_streams.at(index)->mediaType;
}

avTime DemuxerInput::GetDuration(unsigned index) const {
    return m_streams.at(index)->duration;
}

avTime DemuxerInput::GetPosition(unsigned index) const {
    return m_streams.at(index)->position.load();
}

bool DemuxerInput::IsTerminated(unsigned index) const {
    return m_streams.at(index)->terminated.load();
}

void DemuxerInput::Terminate(unsigned index) {
    // No lock: a Read waiting for packets of this stream sees the flag and returns.
    m_streams.at(index)->terminated.store(true);
}

DemuxerInput::Packet DemuxerInput::ReadInputPacket(unsigned& index) {
    AVPacket* packet = m_packet.get();
    int retries = 0;
    for (;;) {
        const int ret = av_read_frame(m_format.get(), packet);
        if (ret == AVERROR(EAGAIN) && ++retries < kMaxRetries) {
            continue;
        }
        if (ret < 0) {
            // As for the ffmpeg command, any failure ends the input.
            m_eof = true;
            return Packet();
        }
        if (packet->stream_index < 0 ||
            static_cast<size_t>(packet->stream_index) >= m_streams.size()) {
            // A stream that appeared after the streams were listed has no reader.
            av_packet_unref(packet);
            continue;
        }
        index = static_cast<unsigned>(packet->stream_index);
        Stream& stream = *m_streams[index];
        if (stream.attachedPicture) {
            stream.pictureRead = true;
        }
        const avTime time = ToTimeline(packet->pts, stream.timeBase);
        avTime decodeTime = ToTimeline(packet->dts, stream.timeBase);
        avTime duration = 0;
        if (packet->duration > 0) {
            duration = av_rescale_q(packet->duration, stream.timeBase, kMicroseconds);
            if (duration == AV_NOPTS_VALUE) {
                duration = 0;
            }
        }
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (packet->pts != AV_NOPTS_VALUE) {
            packet->pts = SaturatingSub(packet->pts, stream.startOffset);
        }
        if (packet->dts != AV_NOPTS_VALUE) {
            packet->dts = SaturatingSub(packet->dts, stream.startOffset);
        }
        const bool untimed = packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE;
        DeriveDecodeTime(stream, packet);
        if (untimed && packet->dts != AV_NOPTS_VALUE) {
            // Already on the timeline; the AVPacket keeps the same time in its own time base.
            decodeTime = av_rescale_q(packet->dts, stream.timeBase, kMicroseconds);
        }
        packet->time_base = stream.timeBase;
        struct Unref {
            AVPacket* packet;
            ~Unref() { av_packet_unref(packet); }
        } unref{packet};
        return DataPacketFF::Create(packet, time, decodeTime, duration, key);
    }
}

void DemuxerInput::DeriveDecodeTime(Stream& stream, AVPacket* packet) const {
    const int64_t step = packet->duration > 0 ? packet->duration : stream.frameStep;
    if (packet->dts != AV_NOPTS_VALUE) {
        stream.nextDecodeTime = step > 0 ? SaturatingAdd(packet->dts, step) : AV_NOPTS_VALUE;
        return;
    }
    if (packet->pts != AV_NOPTS_VALUE) {
        // A packet with a presentation time keeps its times as libavformat gave them.
        stream.nextDecodeTime = AV_NOPTS_VALUE;
        return;
    }
    if (stream.nextDecodeTime == AV_NOPTS_VALUE) {
        return;  // a previous packet's duration is unknown: nothing to count from
    }
    packet->dts = stream.nextDecodeTime;
    stream.nextDecodeTime = step > 0 ? SaturatingAdd(stream.nextDecodeTime, step) : AV_NOPTS_VALUE;
}

bool DemuxerInput::Admit(Stream& stream, const Packet& packet) {
    const bool key = packet->IsKeyFrame();
    if (stream.waitKey) {
        // A stream that never flags key packets is not held back.
        if (!key && stream.keySeen) {
            ++stream.dropped;
            return false;
        }
        stream.waitKey = false;
    }
    if (key) {
        stream.keySeen = true;
    }
    return true;
}

void DemuxerInput::Enqueue(Stream& stream, const Packet& packet) {
    stream.queue.push_back(packet);
    stream.queuedBytes += PacketBytes(*packet);
    while (stream.queue.size() > 1 &&
           (stream.queue.size() > m_maxQueued || stream.queuedBytes > m_maxQueuedBytes)) {
        TakeFront(stream);
        ++stream.dropped;
    }
}

DemuxerInput::Packet DemuxerInput::TakeFront(Stream& stream) {
    Packet packet = std::move(stream.queue.front());
    stream.queue.pop_front();
    stream.queuedBytes -= PacketBytes(*packet);
    return packet;
}

void DemuxerInput::Deliver(Stream& stream, const Packet& packet) {
    ++stream.packets;
    stream.bytes += PacketBytes(*packet);
    const avTime time =
        packet->GetTime() != AV_NOPTS_VALUE ? packet->GetTime() : packet->GetDecodeTime();
    if (time != AV_NOPTS_VALUE) {
        stream.position.store(time);
    }
}

intrusive_ptr<IDataPacket> DemuxerInput::Read(unsigned index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stream& stream = *m_streams.at(index);
    if (m_round.pending && !m_round.performed && !stream.terminated.load()) {
        // Reading before DoSeek still starts at the requested place.
        PerformSeekRound();
    }
    for (;;) {
        if (stream.terminated.load()) {
            return Packet();
        }
        if (!stream.queue.empty()) {
            Packet packet = TakeFront(stream);
            Deliver(stream, packet);
            return packet;
        }
        if (m_eof || (stream.attachedPicture && stream.pictureRead)) {
            return Packet();
        }
        unsigned from = 0;
        Packet packet = ReadInputPacket(from);
        if (!packet) {
            continue;
        }
        Stream& owner = *m_streams[from];
        if (!Admit(owner, packet)) {
            continue;
        }
        if (from == index) {
            Deliver(stream, packet);
            return packet;
        }
        Enqueue(owner, packet);
    }
}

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
    for (const auto& entry : m_round.targets) {
        target = std::min(target, entry.second);
    }

    PacketList scanned;
    // Where the back-off counts from: the target, or where a seek beyond the last key packet
    // actually landed (a target far beyond the end would take many steps to come back).
    avTime base = target;
    avTime backoff = 0;
    avTime previous = 0;
    avTime lastGood = 0;
    bool haveGood = false;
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
        if (!SeekTo(at)) {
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
            break;
        }
        if (result == ScanResult::Ended) {
            base = std::min(base, EarliestTime(scanned));
        }
        lastGood = at;
        haveGood = true;
        backoff = backoff == 0 ? kFirstBackoff : SaturatingAdd(backoff, backoff);
    }
    Distribute(scanned);
    m_round.result = true;
    return true;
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

bool DemuxerInput::SeekTo(avTime target) {
    const int64_t timestamp = SeekTimestamp(target);
    ++m_seekCalls;
    int ret = av_seek_frame(m_format.get(), -1, timestamp, AVSEEK_FLAG_BACKWARD);
    if (ret < 0) {
        // Before the first key frame a backward seek finds nothing; the next one is the best.
        ++m_seekCalls;
        ret = av_seek_frame(m_format.get(), -1, timestamp, 0);
        if (ret < 0) {
            return false;
        }
    }
    AfterSeek(target);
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
    return true;
}

void DemuxerInput::AfterSeek(avTime landing) {
    ClearQueues();
    m_eof = false;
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
        // Audio packets all start decoding; only video waits for a key packet.
        if (!wanted[from] || (stream.keyed && !packet->IsKeyFrame())) {
            continue;
        }
        wanted[from] = 0;
        --remaining;
        const auto target = m_round.targets.find(from);
        if (target != m_round.targets.end()) {
            const avTime time =
                packet->GetTime() != AV_NOPTS_VALUE ? packet->GetTime() : packet->GetDecodeTime();
            if (time != AV_NOPTS_VALUE && time > target->second) {
                return ScanResult::Late;
            }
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

void DemuxerInput::ClearQueues() {
    for (auto& stream : m_streams) {
        ClearQueue(*stream);
    }
}

void DemuxerInput::ReleaseInternalData(unsigned index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stream& stream = *m_streams.at(index);
    if (!stream.queue.empty()) {
        stream.dropped += stream.queue.size();
        ClearQueue(stream);
        // The decoder is reopened, so its next picture must come from a key packet.
        stream.waitKey = stream.keyed;
    }
}

Core::Property DemuxerInput::GetStatistic(unsigned index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Stream& stream = *m_streams.at(index);
    Core::Property statistic("Demuxer");
    statistic.CreateChildT<long long>("Stream", index);
    statistic.CreateChildT<long long>("Packets", static_cast<long long>(stream.packets));
    statistic.CreateChildT<long long>("Bytes", static_cast<long long>(stream.bytes));
    statistic.CreateChildT<long long>("Queued", static_cast<long long>(stream.queue.size()));
    statistic.CreateChildT<long long>("QueuedBytes", static_cast<long long>(stream.queuedBytes));
    statistic.CreateChildT<long long>("Dropped", static_cast<long long>(stream.dropped));
    statistic.CreateChildT<long long>("SeekRounds", static_cast<long long>(m_seekRounds));
    statistic.CreateChildT<long long>("SeekCalls", static_cast<long long>(m_seekCalls.load()));
    return statistic;
}

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
