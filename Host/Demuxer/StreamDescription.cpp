#include "Host/Demuxer/StreamDescription.h"

#include <cmath>
#include <cstring>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Host/FFWrapper/FFWrapper.h"
#include "Proc/FFWrapper/FrameFields.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
}

namespace Yoruna {
namespace Host {
namespace detail {

namespace {

const int kDefaultDvbWidth = 720;
const int kDefaultDvbHeight = 576;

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

template <class Description>
void SetInteger(Description& description, const std::string& key, long long value) {
    description.m_properties.template SetChildT<long long>(key, value);
}

// The clockwise turn for display that the stream's display matrix asks for, in whole degrees
// from 0 to 359; -1 without a (usable) matrix.
long long ClockwiseRotation(const AVStream* st) {
    size_t size = 0;
    const uint8_t* data = Proc::StreamSideData(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data == nullptr || size < 9 * sizeof(int32_t)) {
        return -1;
    }
    int32_t matrix[9];
    std::memcpy(matrix, data, sizeof(matrix));
    // The matrix turns the picture counterclockwise by this angle; NaN when it is singular.
    const double counterclockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterclockwise)) {
        return -1;
    }
    const long long degrees = std::llround(-counterclockwise) % 360;
    return degrees < 0 ? degrees + 360 : degrees;
}

intrusive_ptr<Conf::IFormatCodec> MakeVideo(const AVFormatContext* format, const AVStream* st,
                                            const AVCodecDescriptor* descriptor) {
    const AVCodecParameters* par = st->codecpar;
    intrusive_ptr<Conf::IFormatCodecVideo> video = Conf::IFormatCodecVideo::Create();
    SetInteger(*video, Conf::IFormatCodecVideo::TAG_WIDTH, par->width);
    SetInteger(*video, Conf::IFormatCodecVideo::TAG_HEIGHT, par->height);
    video->m_properties.SetChildT<bool>(Conf::IFormatCodecVideo::TAG_IMAGE_FLAG,
                                        IsImage(format, st, descriptor));
    const long long rotation = ClockwiseRotation(st);
    if (rotation >= 0) {
        SetInteger(*video, Conf::IFormatCodecVideo::TAG_ROTATION, rotation);
    }
    return video;
}

intrusive_ptr<Conf::IFormatCodec> MakeAudio(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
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
    return audio;
}

intrusive_ptr<Conf::IFormatCodec> MakeSubtitle(const AVFormatContext* format,
                                               const DemuxerOptions& options) {
    intrusive_ptr<Conf::IFormatCodecSubtitle> subtitle = Conf::IFormatCodecSubtitle::Create();
    // DVB bitmaps are drawn for the picture they are shown over.
    int width = kDefaultDvbWidth;
    int height = kDefaultDvbHeight;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* other = format->streams[i]->codecpar;
        if (other->codec_type == AVMEDIA_TYPE_VIDEO && other->width > 0 && other->height > 0) {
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
    return subtitle;
}

}  // namespace

intrusive_ptr<Conf::IFormatCodec> MakeStreamDescription(AVFormatContext* format, unsigned index,
                                                        const DemuxerOptions& options) {
    const AVStream* st = format->streams[index];
    const AVCodecParameters* par = st->codecpar;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id);
    intrusive_ptr<Conf::IFormatCodec> description;
    switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            description = MakeVideo(format, st, descriptor);
            break;
        case AVMEDIA_TYPE_AUDIO:
            description = MakeAudio(st);
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            description = MakeSubtitle(format, options);
            break;
        default:
            return description;
    }

    description->m_properties.SetChildT<std::string>(Conf::IFormatCodec::TAG_CODEC_ID,
                                                     avcodec_get_name(par->codec_id));
    // Codecs with a lossless mode besides their lossy one (h264, hevc) say both; only a codec
    // that is never lossy makes the stream lossless.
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
    return description;
}

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
