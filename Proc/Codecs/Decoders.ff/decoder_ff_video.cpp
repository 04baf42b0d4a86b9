#include "Proc/Codecs/Decoders.ff/decoder_ff_video.h"

#include <algorithm>
#include <cstdint>

#include <boost/property_tree/ptree.hpp>

#include "Core/Interfaces/Exceptions.h"
#include "Host/CoreInt/Statistics.h"
#include "Host/CoreInt/TimeMath.h"
#include "Proc/FFWrapper/FrameFields.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Host/MediaTypes/DataFF.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {

const std::vector<AVPixelFormat> availableColorFormats = {
    AV_PIX_FMT_YUV420P,  AV_PIX_FMT_RGB24,    AV_PIX_FMT_BGR24,    AV_PIX_FMT_YUV422P,
    AV_PIX_FMT_YUV444P,  AV_PIX_FMT_NV12,     AV_PIX_FMT_NV21,     AV_PIX_FMT_ARGB,
    AV_PIX_FMT_RGBA,     AV_PIX_FMT_ABGR,     AV_PIX_FMT_BGRA,     AV_PIX_FMT_YUV440P,
    AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA444P, AV_PIX_FMT_YUVA422P,
};

namespace {

typedef boost::property_tree::ptree::path_type TreePath;

// The first picture after a seek is moved back to the target when it starts less than this after
// it, so that small timestamp offsets of the first decodable picture leave no gap.
const avTime kSnapWindow = 250000;

const AVRational kMicroseconds = {1, 1000000};

// The step between pictures when neither the stream nor its pictures tell one.
const avTime kDefaultFrame = 40000;

// More pictures kept back for reordering than any codec keeps: a damaged header.
const int kMaxReorder = 16;

// Decode times kept for timing pictures: more than any codec reorders, with the packets that
// libavcodec's frame threads hold.
const size_t kDecodeTimesKept = 64;

// A decoded picture that can be read: a size, a software pixel format, and every plane (and the
// palette) that format needs.
bool IsReadablePicture(const AVFrame* frame) {
    if (frame->width <= 0 || frame->height <= 0) {
        return false;
    }
    const AVPixFmtDescriptor* descriptor =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
        return false;
    }
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format));
    if (planes <= 0) {
        return false;
    }
    for (int i = 0; i < planes; ++i) {
        if (frame->data[i] == nullptr || frame->linesize[i] == 0) {
            return false;
        }
    }
    if ((descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0 && frame->data[1] == nullptr) {
        return false;
    }
    return true;
}

// Frame rates beyond these are taken for unknown.
const avTime kLongestFrame = 10000000;

// One frame at the stream's frame rate (else the codec's), 0 when neither is known.
avTime FrameDuration(const AVStream* stream, const AVCodecContext* codec) {
    for (AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate,
                            codec != nullptr ? codec->framerate : AVRational{0, 1}}) {
        if (rate.num > 0 && rate.den > 0) {
            const avTime duration = av_rescale_q(1, av_inv_q(rate), kMicroseconds);
            if (duration > 0 && duration <= kLongestFrame) {
                return duration;
            }
        }
    }
    return 0;
}

AVPixelFormat ChooseOutputFormat(AVPixelFormat source) {
    switch (source) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        default:
            break;
    }
    for (AVPixelFormat format : availableColorFormats) {
        if (format == source) {
            return source;
        }
    }
    int loss = 0;
    const AVPixelFormat best = FindBestPixelFormatOfList(availableColorFormats, source, 1, &loss);
    return best == AV_PIX_FMT_NONE ? AV_PIX_FMT_YUV420P : best;
}

}  // namespace

DecoderFFMPEGVideo::DecoderFFMPEGVideo(const intrusive_ptr<IEffectFactory>& /*effects*/)
    : m_aspectNum(1),
      m_aspectDen(1),
      m_width(0),
      m_height(0),
      m_isImage(false),
      m_firstFrame(false),
      m_fromStreamStart(false),
      m_useDecodeTime(false),
      m_systemDecodeTimes(false),
      m_frameStep(0),
      m_lastStamp(AV_NOPTS_VALUE),
      m_decodeStep(0),
      m_pixelFormat(Conf::PIX_FMT_NONE),
      m_scalerWidth(0),
      m_scalerHeight(0),
      m_scalerFormat(AV_PIX_FMT_NONE),
      m_packet(av_packet_alloc()),
      m_frame(av_frame_alloc()),
      m_pendingFrame(av_frame_alloc()) {}

DecoderFFMPEGVideo::~DecoderFFMPEGVideo() {
    Flush(0);
    m_codecId.clear();
    m_scaler.Reset();
}

bool DecoderFFMPEGVideo::Open(const intrusive_ptr<const Conf::IFormatCodecVideo>& format) {
    m_codecId = format->m_properties[Conf::IFormatCodec::TAG_CODEC_ID].GetString();

    m_width = static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_WIDTH].GetInt64());
    m_height =
        static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_HEIGHT].GetInt64());
    const std::string& imageKey = Conf::IFormatCodecVideo::TAG_IMAGE_FLAG;
    m_isImage =
        format->m_properties.ChildExists(imageKey) && format->m_properties[imageKey].GetBool();

    const boost::property_tree::ptree& runtime = format->GetInternalProperties();
    const AVFormatContext* context = static_cast<const AVFormatContext*>(
        runtime.get<void*>(TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT, '.')));
    const unsigned index =
        runtime.get<unsigned>(TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, '.'));
    if (context != nullptr && index < context->nb_streams && context->streams[index] != nullptr) {
        const AVStream* stream = context->streams[index];
        AVCodecContext* codec = StreamCodecContext(context, index);
        if (codec != nullptr) {
            // Without a time base the base open refuses a video stream.
            if (codec->time_base.num == 0 || codec->time_base.den == 0) {
                codec->time_base = stream->time_base;
            }
            // Packet times reach libavcodec in microseconds (see DecodeInternal), so the decoded
            // timestamps are microseconds too.
            codec->pkt_timebase = kMicroseconds;
            if (m_isImage) {
                // The codec is closed after every picture of an image stream; frame threads would
                // still hold the pictures of the packets after it, and those would be lost.
                codec->thread_type &= ~FF_THREAD_FRAME;
            }
        }
        m_frameDuration = FrameDuration(stream, codec);
        // libavformat marks the formats of the MPEG system layer as allowing timestamp
        // discontinuities. One of their PES packets may carry several pictures and only the first
        // gets its time, so a key packet often has a decode time alone.
        m_systemDecodeTimes =
            context->iformat != nullptr && (context->iformat->flags & AVFMT_TS_DISCONT) != 0;
    }

    // Every picture leaves at the described size, so a size that no picture can have (0, negative,
    // beyond libavutil's limits: a damaged header) is a stream this decoder cannot work with.
    if (m_width <= 0 || m_height <= 0 || av_image_check_size(m_width, m_height, 0, nullptr) < 0) {
        return false;
    }
    if (!DecoderFFMPEG::Open(format)) {
        return false;
    }
    ForgetPacketTimes();
    DropPendingPicture();
    m_fullDecodeStart = AV_NOPTS_VALUE;
    m_palette.clear();
    m_resendPalette = false;

    m_pixelFormat = PixelFormatYorunaFromFFMPEGSafe(ChooseOutputFormat(m_codec->pix_fmt));

    long long num = 0;
    long long den = 0;
    GetStreamAspect(m_stream, num, den);
    m_aspectNum = static_cast<int>(num);
    m_aspectDen = static_cast<int>(den);

    m_scaler.Reset();
    return true;
}

void DecoderFFMPEGVideo::UpdateFormatCodec(
    const intrusive_ptr<Conf::IFormatCodecVideo>& format) const {
    format->SetPixelFormat(m_pixelFormat);
    const int width =
        static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_WIDTH].GetInt64());
    const int height =
        static_cast<int>(format->m_properties[Conf::IFormatCodecVideo::TAG_HEIGHT].GetInt64());
    if (width != m_width || height != m_height) {
        YORUNA_THROW(DecoderException()
                     << TagDescription("Incompatible width & height values in FormatCodec"));
    }
}

std::string DecoderFFMPEGVideo::GetImplId() const {
    return Core::ExtractClassName("GetImplId") + " " + m_codecId;
}

void DecoderFFMPEGVideo::ForgetPacketTimes() {
    m_firstFrame = true;
    m_fromStreamStart = false;
    m_useDecodeTime = false;
    m_decodeTimes.clear();
    m_decodeStep = 0;
}

void DecoderFFMPEGVideo::DropPendingPicture() {
    m_pendingPicture.reset();
    if (m_pendingFrame) {
        av_frame_unref(m_pendingFrame.get());
    }
}

void DecoderFFMPEGVideo::Flush(long long position) {
    ForgetPacketTimes();
    DropPendingPicture();
    m_frameStep = 0;
    m_lastStamp = AV_NOPTS_VALUE;
    m_resendPalette = true;
    DecoderInternalVideo::Flush(position);
    DecoderFFMPEG::Flush(position);
}

void DecoderFFMPEGVideo::ReleaseInternalData() {
    DropPendingPicture();
    DecoderInternalVideo::ReleaseInternalData();
    m_resendPalette = true;
    m_scaler.Reset();
    DecoderFFMPEG::ReleaseInternalData();
}

void DecoderFFMPEGVideo::ReleasePrivateData() {
    m_resendPalette = true;
    m_scaler.Reset();
    DecoderFFMPEG::ReleaseInternalData();
}

avTime DecoderFFMPEGVideo::NominalStep() const {
    if (m_frameStep > 0) {
        return m_frameStep;
    }
    return m_frameDuration > 0 ? m_frameDuration : kDefaultFrame;
}

int DecoderFFMPEGVideo::ReorderedPictures() const {
    const int reordered = m_codec != nullptr ? m_codec->has_b_frames : 0;
    return reordered > 0 && reordered <= kMaxReorder ? reordered : 0;
}

avTime DecoderFFMPEGVideo::ShownTime(avTime completing) const {
    const size_t reordered = static_cast<size_t>(ReorderedPictures());
    if (reordered == 0) {
        return completing;
    }
    for (size_t i = m_decodeTimes.size(); i-- > 0;) {
        if (m_decodeTimes[i] == completing) {
            if (i >= reordered) {
                return m_decodeTimes[i - reordered];
            }
            break;
        }
    }
    avTime step = m_frameDuration > 0 ? m_frameDuration : m_frameStep;
    if (m_decodeStep > 0 && m_decodeStep <= kLongestFrame) {
        step = m_decodeStep;
    }
    return Time::SaturatingSub(completing, static_cast<avTime>(reordered) * step);
}

void DecoderFFMPEGVideo::KeepPalette() {
    size_t size = 0;
    const uint8_t* palette = av_packet_get_side_data(m_packet.get(), AV_PKT_DATA_PALETTE, &size);
    if (palette != nullptr && size > 0) {
        m_palette.assign(palette, palette + size);
        m_resendPalette = false;
        return;
    }
    if (!m_resendPalette || m_palette.empty()) {
        return;
    }
    // Added to this decoder's own reference: the host's packet stays as it is.
    uint8_t* added = av_packet_new_side_data(m_packet.get(), AV_PKT_DATA_PALETTE, m_palette.size());
    if (added != nullptr) {
        std::copy(m_palette.begin(), m_palette.end(), added);
        m_resendPalette = false;
    }
}

void DecoderFFMPEGVideo::NoteDecodeTime(avTime decodeTime) {
    if (decodeTime == AV_NOPTS_VALUE) {
        return;
    }
    if (!m_decodeTimes.empty() && decodeTime > m_decodeTimes.back()) {
        const avTime step = Time::SaturatingSub(decodeTime, m_decodeTimes.back());
        if (m_decodeStep == 0 || step < m_decodeStep) {
            m_decodeStep = step;
        }
    }
    m_decodeTimes.push_back(decodeTime);
    // Enough for the codecs' reordering and the packets that frame threads hold.
    if (m_decodeTimes.size() > kDecodeTimesKept) {
        m_decodeTimes.pop_front();
    }
}

void DecoderFFMPEGVideo::TimePicture(avTime timestamp) {
    const bool stamped = timestamp != AV_NOPTS_VALUE;
    if (m_firstFrame || m_currentTime == AV_NOPTS_VALUE) {
        m_frameStep = 0;
        // A first picture without a time starts the output at the start position.
        m_currentTime = stamped ? timestamp : m_startPosition;
    } else if (stamped && timestamp > m_currentTime) {
        const avTime step = Time::SaturatingSub(timestamp, m_currentTime);
        // A jump (a damaged time, or a gap) is no step between frames.
        if (!IsTimeJump(step, NominalStep())) {
            m_frameStep = step;
        }
        m_currentTime = timestamp;
    } else if (stamped &&
               (timestamp > m_lastStamp ||
                IsTimeJump(Time::SaturatingSub(m_currentTime, timestamp), NominalStep()))) {
        // Behind the output but moving on, or far behind it: the output ran ahead of the stream's
        // own times (an earlier repair, a damaged time). Follow them again; the wrapper drops the
        // pictures that do not advance until they have caught up.
        m_currentTime = timestamp;
    } else {
        // No new time (repeated or missing): the picture follows the last one by the last step.
        m_currentTime = Time::SaturatingAdd(m_currentTime, NominalStep());
    }
    if (stamped) {
        m_lastStamp = timestamp;
    }
    if (m_firstFrame) {
        // A first picture shortly after the start position starts the output there. Decoding
        // from the stream's first packet is what the full decode does from the timeline's start,
        // so a seek close after that start places this picture where the full decode did (and
        // the wrapper marks its part before the target), not at the target.
        const avTime snapTo = m_fromStreamStart ? 0 : m_startPosition;
        if (m_currentTime >= snapTo && Time::SaturatingSub(m_currentTime, snapTo) < kSnapWindow) {
            m_currentTime = snapTo;
        }
        if (m_fromStreamStart) {
            m_fullDecodeStart = m_currentTime;
        }
        m_firstFrame = false;
    }
}

void DecoderFFMPEGVideo::PrepareScaler(const AVFrame& frame) {
    const AVPixelFormat sourceFormat = static_cast<AVPixelFormat>(frame.format);
    // The converter reads what the frame says it holds, so it is rebuilt for every change of the
    // decoded geometry or format and never reads beyond the frame's planes.
    if (!m_scaler.IsEmpty() && m_scalerWidth == frame.width && m_scalerHeight == frame.height &&
        m_scalerFormat == sourceFormat) {
        return;
    }
    const int flags =
        (frame.width == m_width && frame.height == m_height) ? SWS_POINT : SWS_FAST_BILINEAR;
    m_scaler.Reset();
    m_scaler = SafeSwsContext(frame.width, frame.height, sourceFormat, m_width, m_height,
                              PixelFormatFFMPEGFromYoruna(m_pixelFormat), flags, nullptr, nullptr,
                              nullptr);
    m_scalerWidth = frame.width;
    m_scalerHeight = frame.height;
    m_scalerFormat = sourceFormat;
}

bool DecoderFFMPEGVideo::IsDirect(const AVFrame& frame) const {
    return m_width == frame.width && m_height == frame.height &&
           PixelFormatFFMPEGFromYoruna(m_pixelFormat) == static_cast<AVPixelFormat>(frame.format);
}

bool DecoderFFMPEGVideo::WritePicture(IDataVideo& picture, const AVFrame& frame) {
    if (IsDirect(frame)) {
        if (frame.linesize[0] < 0) {
            DataVideoFF::AllocatePlanes(picture);
            AVFrame_Flip(picture.GetAVFrame(), &frame);
        } else {
            DataVideoFF::AllocatePlanes(picture, frame.data, frame.linesize);
        }
        return true;
    }
    DataVideoFF::AllocatePlanes(picture);
    PrepareScaler(frame);
    // The whole picture at once, so that the converter's slice threads share it.
    return sws_scale_frame(m_scaler.Get(), picture.GetAVFrame(), &frame) >= 0;
}

intrusive_ptr<IDataVideo> DecoderFFMPEGVideo::MakePicture(AVFrame* frame) {
    if (!IsDirect(*frame)) {
        // A converter that cannot be built fails the picture now, not at the next call.
        PrepareScaler(*frame);
    }
    intrusive_ptr<IDataVideo> picture = DataVideoFF::CreateWithoutPlanes(
        m_pixelFormat, m_width, m_height, m_aspectNum, m_aspectDen);
    if (!m_isImage && (m_codec->active_thread_type & FF_THREAD_FRAME) == 0) {
        av_frame_move_ref(m_pendingFrame.get(), frame);
        m_pendingPicture = picture;
        return picture;
    }
    return WritePicture(*picture, *frame) ? picture : nullptr;
}

void DecoderFFMPEGVideo::WritePendingPicture() {
    if (!m_pendingPicture) {
        return;
    }
    intrusive_ptr<IDataVideo> picture;
    picture.swap(m_pendingPicture);
    FrameUnrefGuard unrefFrame(m_pendingFrame.get());
    bool written = false;
    try {
        written = WritePicture(*picture, *m_pendingFrame);
    } catch (...) {
        Discard(picture.get());
        throw;
    }
    if (!written) {
        Discard(picture.get());
    }
}

intrusive_ptr<IDataVideo> DecoderFFMPEGVideo::DecodeInternal(
    const intrusive_ptr<const IDataPacket>& packet) {
    WritePendingPicture();
    DecoderFFMPEG::ReopenDecoderIfNeeded();

    if (!m_packet) {
        m_packet.reset(av_packet_alloc());
    }
    if (!m_frame) {
        m_frame.reset(av_frame_alloc());
    }
    if (!m_pendingFrame) {
        m_pendingFrame.reset(av_frame_alloc());
    }
    if (!m_packet || !m_frame || !m_pendingFrame) {
        return nullptr;
    }

    const AVPacket* input = nullptr;
    av_packet_unref(m_packet.get());
    if (packet) {
        const AVPacket* source = packet->GetAVPacket();
        if (source == nullptr || av_packet_ref(m_packet.get(), source) < 0) {
            return nullptr;
        }
        m_packet->pts = packet->GetTime();
        m_packet->dts = packet->GetDecodeTime();
        const avTime duration = packet->GetDuration();
        m_packet->duration = duration > 0 ? duration : 0;
        m_packet->time_base = kMicroseconds;
        const bool decodeTimeOnly =
            m_packet->pts == AV_NOPTS_VALUE && m_packet->dts != AV_NOPTS_VALUE;
        if (packet->IsKeyFrame() && m_firstPacket) {
            m_useDecodeTime = !m_systemDecodeTimes && decodeTimeOnly;
            m_firstPacket = false;
            // Only a presentation time tells the stream's first picture (libavformat's stream
            // start is one).
            m_fromStreamStart = m_streamStart != AV_NOPTS_VALUE &&
                                m_packet->pts != AV_NOPTS_VALUE && m_packet->pts <= m_streamStart;
        } else if (!m_firstPacket && m_firstFrame && !m_useDecodeTime && !m_systemDecodeTimes &&
                   decodeTimeOnly && m_codec->has_b_frames > 0) {
            // libavformat stamps the first packet of an elementary stream with its decode time
            // when it cannot yet tell that the codec reorders (MPEG-1 video); the reference
            // pictures after it come with decode times alone. Decided before any picture left,
            // so the stream is timed by decode times throughout.
            m_useDecodeTime = true;
        }
        if (m_useDecodeTime) {
            // libavcodec then times each picture with the decode time of the packet that
            // completed it (see ShownTime).
            m_packet->pts = AV_NOPTS_VALUE;
        }
        // A packet without data would read as the end of the stream; it has nothing to decode.
        if (m_packet->data == nullptr || m_packet->size <= 0) {
            av_packet_unref(m_packet.get());
            return nullptr;
        }
        // Packets with data only: an empty chunk of an AVI holds no frame.
        NoteDecodeTime(packet->GetDecodeTime());
        KeepPalette();
        input = m_packet.get();
    }

    AVFrame* frame = m_frame.get();
    FrameUnrefGuard unrefFrame(frame);
    const int result = m_decodeAdapter.DecodeVideo(m_codec, frame, input);
    av_packet_unref(m_packet.get());
    if (result <= 0 || !IsReadablePicture(frame)) {
        return nullptr;
    }

    const bool topFieldFirst = IsTopFieldFirst(frame);
    const bool interlaced = IsInterlaced(frame) || topFieldFirst;
    frame->sample_aspect_ratio = AVRational{m_aspectNum, m_aspectDen};

    // With decode times, a picture is timed by the decode time of the packet that completed it,
    // which runs late by the reorder delay (the key packet that decided may still have carried a
    // presentation time into the codec).
    avTime timestamp = m_useDecodeTime ? frame->pkt_dts : frame->best_effort_timestamp;
    if (m_useDecodeTime && timestamp != AV_NOPTS_VALUE) {
        timestamp = ShownTime(timestamp);
    }
    TimePicture(timestamp);

    intrusive_ptr<IDataVideo> picture = MakePicture(frame);
    if (!picture) {
        return nullptr;
    }
    SetFieldOrder(picture->GetAVFrame(), interlaced, topFieldFirst);
    picture->SetTime(m_currentTime);

    if (m_isImage) {
        // A still image is decoded afresh for every packet; the codec is reopened at the next call.
        av_frame_unref(frame);
        ReleasePrivateData();
    }
    return picture;
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
