// Opening an input: the format context, one codec context and one description per stream, the
// stream's timing state; and what a stream is asked without reading (description, duration,
// position, statistics).
#include "Host/Demuxer/DemuxerInput.h"

#include "Host/Demuxer/InputSource.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "Host/Demuxer/CountedTimes.h"
#include "Host/Demuxer/StreamDescription.h"
#include "Host/Demuxer/StreamEnd.h"
#include "Host/FFWrapper/FFWrapper.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace Yoruna {
namespace Host {
namespace detail {

namespace {

// How long a still picture lasts when its stream states no frame rate.
const avTime kStillPicture = 40000;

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

// The frame assumed where the frame rate is unknown or beyond belief (under 1 fps).
const avTime kMaxReorderFrame = 1000000 / 16;

// More pictures shown before a key picture that follows them in decoding than any codec keeps.
const int64_t kMaxLeadingPictures = 16;

// One frame of a stream whose codec reorders pictures (see Stream::reorderStep); 0 for others.
avTime ReorderStep(const AVStream* stream, int64_t frameStep) {
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || stream->codecpar->video_delay <= 0) {
        return 0;
    }
    const avTime frame =
        frameStep > 0 ? av_rescale_q(frameStep, stream->time_base, kMicroseconds) : AV_NOPTS_VALUE;
    if (frame == AV_NOPTS_VALUE || frame <= 0 || frame > kMaxReorderFrame) {
        return kMaxReorderFrame;
    }
    return frame;
}

// Audio codecs build each frame's output on the frames before it (the overlap of transforms, the
// bit reservoir of MP3, Opus's pre-roll of 80 ms): decoding that starts this long before a seek
// target (a few frames of any common codec) gives the same samples from the target on as
// decoding from the start.
const avTime kAudioPreroll = 200000;
// How far before the target a codec that states a pre-roll starts decoding at least.
const avTime kStatedPrerollConverged = 1000000;
// Opus's pre-roll in 48 kHz samples (80 ms), which every Opus stream has, though only Matroska,
// WebM and Ogg state it (MPEG-TS and MP4 give none).
const int64_t kOpusPreroll = 3840;

avTime SeekPreroll(const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) {
        return 0;
    }
    avTime preroll = kAudioPreroll;
    const int64_t stated = par->seek_preroll > 0
                               ? par->seek_preroll
                               : (par->codec_id == AV_CODEC_ID_OPUS ? kOpusPreroll : 0);
    const int rate = par->seek_preroll > 0 ? par->sample_rate : 48000;
    if (stated > 0 && rate > 0) {
        // The stream's own pre-roll (Opus states it), with one frame more for the packet that
        // holds the target. It makes the audio at the target good to hear, not yet the full
        // decode's: Opus's decoder state (its resampler, the filters of its speech layer) comes
        // within 1e-4 of it there and reaches its samples only some 500 ms later; 1 s does.
        const avTime frame = par->frame_size > 0 && par->sample_rate > 0
                                 ? av_rescale(par->frame_size, 1000000, par->sample_rate)
                                 : 0;
        preroll = std::max({preroll, SaturatingAdd(av_rescale(stated, 1000000, rate), frame),
                            kStatedPrerollConverged});
    }
    return preroll;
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
    OpenInput(path, options);
    const AVFormatContext* format = m_format.get();
    m_countedTimes = CountedTimes::Create(path, m_source, format);
    m_startTime = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    m_discontinuous = (format->iformat->flags & AVFMT_TS_DISCONT) != 0;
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
    FindStreamEnds();
    ReadFirstPalettes();
    // Probing both handles decoded pictures whose memory libc keeps in the heap after they are
    // freed (a 1080p VP9 input left 2.8 MiB there); the decoders that follow would not reuse all
    // of it, so it goes back to the system before decoding starts.
    malloc_trim(0);
}

DemuxerInput::~DemuxerInput() {}

void DemuxerInput::OpenInput(const std::string& path, const DemuxerOptions& options) {
    const InputSource* source = options.source;
    m_source = source;
    // The caller's input: libavformat neither opens nor closes its reader.
    AVFormatContext* format = NewFormatContext(source, m_reader);
    if (!format) {
        throw std::bad_alloc();
    }
    // libavformat frees the context itself when opening fails.
    int ret = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        ThrowInputError("Can't open input '" + path + "': " + ErrorText(ret));
    }
    m_format.reset(format);
    // The input's tail is read on a second handle, which opens while this one probes.
    m_tailReading.reset(
        new StreamTailReading(path, source, format,
                              static_cast<int64_t>(std::min<size_t>(
                                  options.maxTailBytes, std::numeric_limits<int64_t>::max()))));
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

    Proc::SafeAVCodecContext codec(avcodec_alloc_context3(nullptr));
    if (!codec) {
        throw std::bad_alloc();
    }
    const int ret = avcodec_parameters_to_context(codec.get(), st->codecpar);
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
    stream->reorderStep = ReorderStep(st, stream->frameStep);
    stream->reorderLead = kMaxLeadingPictures * stream->reorderStep;
    stream->seekPreroll = SeekPreroll(st);
    stream->paletteFirst = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                           st->codecpar->bits_per_coded_sample > 0 &&
                           st->codecpar->bits_per_coded_sample <= 8;

    const bool attachedPicture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    // Timed thumbnails carry the same flag but are a track of many pictures.
    stream->attachedPicture =
        attachedPicture && (st->disposition & AV_DISPOSITION_TIMED_THUMBNAILS) == 0;
    switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            stream->mediaType = MEDIA_TYPE_VIDEO;
            stream->keyed = !attachedPicture;
            break;
        case AVMEDIA_TYPE_AUDIO:
            stream->mediaType = MEDIA_TYPE_AUDIO;
            break;
        case AVMEDIA_TYPE_SUBTITLE: {
            stream->mediaType = MEDIA_TYPE_SUBTITLE;
            const AVCodecDescriptor* codec = avcodec_descriptor_get(st->codecpar->codec_id);
            stream->bitmapSubtitles = codec != nullptr && (codec->props & AV_CODEC_PROP_BITMAP_SUB);
            break;
        }
        default:
            break;
    }
    stream->description = MakeStreamDescription(format, index, options);
    stream->image =
        stream->mediaType == MEDIA_TYPE_VIDEO && stream->description &&
        stream->description->m_properties[Conf::IFormatCodecVideo::TAG_IMAGE_FLAG].GetBool();

    // The stated end: the stream's own start plus its own duration, else the input's duration.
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

void DemuxerInput::FindStreamEnds() {
    std::vector<bool> countPictures(m_streams.size(), false);
    for (size_t i = 0; i < m_streams.size(); ++i) {
        const Stream& stream = *m_streams[i];
        countPictures[i] =
            stream.image && !stream.attachedPicture && stream.duration == AV_NOPTS_VALUE;
    }
    const std::vector<StreamTail> tails = m_tailReading->Finish(countPictures);
    m_tailReading.reset();
    // An end that libavformat guessed from the bit rate (raw MP3, AAC, AC-3 without a frame
    // count) is no stated end: inside the last packet it would cut decoded samples. Nor is an
    // audio end that the container does not state to the sample (StatesAudioEnd).
    const bool guessed = m_format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    const bool audioStated = !guessed && StatesAudioEnd(m_format->iformat);
    for (size_t i = 0; i < m_streams.size(); ++i) {
        Stream& stream = *m_streams[i];
        const StreamTail& tail = tails[i];
        if (tail.chained || tail.restarted) {
            // The stated end is the last part's own; the stream ends where its packets do.
            stream.duration = AV_NOPTS_VALUE;
            stream.chained = tail.chained && stream.mediaType == MEDIA_TYPE_AUDIO;
            continue;
        }
        // Cover art is one packet at the start; it lasts as long as the input states.
        if (!stream.attachedPicture && tail.lastPts != AV_NOPTS_VALUE) {
            const avTime start = ToTimeline(tail.lastPts, stream.timeBase);
            const int64_t step = tail.lastDuration > 0 ? tail.lastDuration : stream.frameStep;
            const avTime length =
                step > 0 ? av_rescale_q(step, stream.timeBase, kMicroseconds) : AV_NOPTS_VALUE;
            if (start != AV_NOPTS_VALUE && length != AV_NOPTS_VALUE) {
                // The encoder padding is no part of the stream, if the packet holds more.
                const avTime padding = tail.endPadding < length ? tail.endPadding : 0;
                const avTime end = SaturatingAdd(start, length - padding);
                // A tail that ends before the timeline starts is not this input's end.
                if (end > 0) {
                    const avTime unit =
                        av_rescale_q_rnd(1, stream.timeBase, kMicroseconds, AV_ROUND_UP);
                    // An end cut by the padding counts in samples, not in rounded units.
                    const avTime tick = padding > 0 ? 0 : unit;
                    const avTime stated = guessed ? AV_NOPTS_VALUE : stream.duration;
                    const avTime counted = ToTimeline(tail.decodedEnd, kMicroseconds);
                    avTime decoded = counted;
                    // Where Matroska states the end, it holds if it trims the last packet; where
                    // it states the packets' end, a codec that gives out frames after them (WMA)
                    // moves it, by more than the rounding of its times. (MP4's audio is not
                    // decoded: its edit list states the end.)
                    if (audioStated &&
                        (decoded <= SaturatingAdd(end, unit) ||
                         (stated != AV_NOPTS_VALUE && stated < SaturatingSub(end, tick)))) {
                        decoded = AV_NOPTS_VALUE;
                    }
                    if (stream.mediaType != MEDIA_TYPE_AUDIO ||
                        (audioStated && decoded == AV_NOPTS_VALUE)) {
                        stream.duration = ChooseStreamEnd(stated, start, end, tick);
                        // That end in Matroska's milliseconds, where the samples counted from
                        // the first frame lie within its rounding (DTS: 32 samples after
                        // FFmpeg's last one, MP3 one before): the count. A codec with a delay
                        // (Opus) keeps the stated end.
                        if (stream.mediaType == MEDIA_TYPE_AUDIO && tail.decodedExact &&
                            m_format->streams[i]->codecpar->initial_padding <= 0 &&
                            counted != AV_NOPTS_VALUE && stream.duration != AV_NOPTS_VALUE &&
                            std::abs(stream.duration - counted) <= unit) {
                            stream.duration = counted;
                        }
                    } else if (decoded != AV_NOPTS_VALUE) {
                        // Where its last packets decode to.
                        stream.duration = decoded;
                    } else {
                        // A stated end still counts where it only rounds the packets' end
                        // (times in milliseconds that add up to less than the samples).
                        stream.duration = ChooseStreamEnd(stated, SaturatingSub(end, 1), end, tick);
                    }
                }
            }
        }
        if (stream.duration == AV_NOPTS_VALUE && (tail.singlePicture || stream.attachedPicture)) {
            stream.duration = StillPictureEnd(*m_format->streams[i], stream);
        }
    }
    // Subtitles are shown over the other streams, and a bitmap event's display time lies in its
    // packet, beyond the packet's end (a DVB page's time-out; AVI times XSUB packets by chunk
    // counts): a subtitle stream ends no earlier than the input's other streams, so that a seek
    // into them still finds the events shown there.
    avTime latest = AV_NOPTS_VALUE;
    for (const auto& stream : m_streams) {
        if (stream->mediaType != MEDIA_TYPE_SUBTITLE && stream->duration != AV_NOPTS_VALUE) {
            latest =
                latest == AV_NOPTS_VALUE ? stream->duration : std::max(latest, stream->duration);
        }
    }
    for (auto& stream : m_streams) {
        if (stream->mediaType == MEDIA_TYPE_SUBTITLE && latest != AV_NOPTS_VALUE &&
            (stream->duration == AV_NOPTS_VALUE || stream->duration < latest)) {
            stream->duration = latest;
        }
    }
}

avTime DemuxerInput::StillPictureEnd(const AVStream& st, const Stream& stream) const {
    avTime start = ToTimeline(st.start_time, st.time_base);
    if (start == AV_NOPTS_VALUE) {
        start = 0;
    }
    avTime length = stream.frameStep > 0
                        ? av_rescale_q(stream.frameStep, stream.timeBase, kMicroseconds)
                        : AV_NOPTS_VALUE;
    if (length == AV_NOPTS_VALUE || length <= 0) {
        length = kStillPicture;
    }
    return SaturatingAdd(start, length);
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
    statistic.CreateChildT<long long>("LookbackBytes", static_cast<long long>(m_lookbackBytes));
    statistic.CreateChildT<long long>("InputPackets", static_cast<long long>(m_inputPackets));
    const unsigned long long counted = m_countedTimes ? m_countedTimes->BytesRead() : 0;
    statistic.CreateChildT<long long>("InputBytes", static_cast<long long>(m_inputBytes + counted));
    return statistic;
}

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
