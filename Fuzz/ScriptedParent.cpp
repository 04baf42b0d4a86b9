/*
 * Serves the packets of a Script as the raw parent stream of a decoder. The constructor builds an
 * FFmpeg format context with one stream and a codec context from the script's header, and Describe
 * then publishes their values in the description, along with a pointer to the format context. From
 * there on m_next is the cursor: Read advances it, DoSeek moves it and GetPosition looks at it.
 * Script times are microseconds and are converted to the stream's time base as each packet is
 * made.
 */
#include "Fuzz/ScriptedParent.h"

#include <cstring>
#include <new>

#include "Host/FFWrapper/FFWrapper.h"
#include "Host/MediaTypes/DataFF.h"

namespace Yoruna {
namespace Fuzz {

namespace {

typedef boost::property_tree::ptree::path_type TreePath;

const AVRational kMicroseconds = {1, 1000000};

// AV_NOPTS_VALUE (the most negative value) stays what it is.
int64_t ToStreamTime(avTime time, AVRational timeBase) {
    // Rounds to the nearest tick: 40000 microseconds are 3600 ticks at 1/90000, while 10000 at
    // 1/25 come to 0.
    return av_rescale_q_rnd(time, kMicroseconds, timeBase,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Keeps picture sizes to what a small input can fill: the output pictures have the described
// size, and a claimed 60000 x 60000 would only measure the allocator and the converter. Negative
// values stay.
int PictureSide(int32_t value) {
    // The remainder keeps the sign and lies between -1024 and 1024: 1920 becomes 895, -1920
    // becomes -895 and 1025 becomes 0.
    return value % 1025;
}

int32_t DvbSide(int32_t value) {
    // Small negative values have bit 30 set in two's complement, so -1 passes unchanged as well,
    // while 5000 becomes 903.
    return (value & (1 << 30)) ? value : value % 4097;
}

}  // namespace

ScriptedParent::ScriptedParent(const Script& script, MediaType mediaType, AVCodecID codec)
    : m_script(script), m_mediaType(mediaType), m_format(avformat_alloc_context()) {
    if (!m_format) {
        throw std::bad_alloc();
    }
    AVStream* stream = avformat_new_stream(m_format.get(), nullptr);
    if (!stream) {
        throw std::bad_alloc();
    }
    stream->time_base = script.timeBase;
    AVCodecParameters* par = stream->codecpar;
    par->codec_id = codec;
    if (!script.extradata.empty()) {
        // Comes from FFmpeg's allocator because the codec parameters free it with themselves, and
        // is zeroed past the data because bitstream readers may read into the padding.
        par->extradata = static_cast<uint8_t*>(
            av_mallocz(script.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) {
            throw std::bad_alloc();
        }
        std::memcpy(par->extradata, script.extradata.data(), script.extradata.size());
        par->extradata_size = static_cast<int>(script.extradata.size());
    }
    switch (mediaType) {
        case MEDIA_TYPE_VIDEO:
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            par->width = PictureSide(script.a);
            par->height = PictureSide(script.b);
            break;
        case MEDIA_TYPE_AUDIO:
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            // The rate goes in unbounded, zero and negative values included. The channel count is
            // the low byte of b, so 258 means 2 channels; the two remainders after it keep their
            // sign.
            par->sample_rate = script.a;
            // 0 leaves the layout unset, as a description without channels does.
            av_channel_layout_default(&par->ch_layout, static_cast<uint8_t>(script.b));
            par->block_align = script.c % 65536;
            par->bits_per_coded_sample = script.d % 64;
            break;
        default:
            par->codec_type = AVMEDIA_TYPE_SUBTITLE;
            par->width = PictureSide(script.c);
            par->height = PictureSide(script.d);
            break;
    }

    m_codec.reset(avcodec_alloc_context3(nullptr));
    if (!m_codec || avcodec_parameters_to_context(m_codec.get(), par) < 0) {
        throw std::bad_alloc();
    }
    // Codec parameters carry no time base, so the copy above did not set these two.
    m_codec->time_base = stream->time_base;
    m_codec->pkt_timebase = stream->time_base;
    AttachStreamCodecContext(m_format.get(), 0, m_codec.get());
    Describe();
}

ScriptedParent::~ScriptedParent() {
    // The body runs before the members are destroyed, so the format context still exists while the
    // codec context is detached from it.
    DetachStreamCodecContexts(m_format.get());
}

void ScriptedParent::Describe() {
    const AVCodecParameters* par = m_format->streams[0]->codecpar;
    switch (m_mediaType) {
        case MEDIA_TYPE_VIDEO: {
            intrusive_ptr<Conf::IFormatCodecVideo> video = Conf::IFormatCodecVideo::Create();
            video->m_properties.SetChildT<long long>(Conf::IFormatCodecVideo::TAG_WIDTH,
                                                     par->width);
            video->m_properties.SetChildT<long long>(Conf::IFormatCodecVideo::TAG_HEIGHT,
                                                     par->height);
            video->m_properties.SetChildT<bool>(Conf::IFormatCodecVideo::TAG_IMAGE_FLAG,
                                                (m_script.flags & 1) != 0);
            m_description = video;
            break;
        }
        case MEDIA_TYPE_AUDIO: {
            intrusive_ptr<Conf::IFormatCodecAudio> audio = Conf::IFormatCodecAudio::Create();
            Conf::SampleInfo info;
            info.Init(Proc::SampleFormatYorunaFromFFMPEG(static_cast<AVSampleFormat>(par->format)),
                      par->sample_rate, Proc::ChannelLayoutYorunaFromFFMPEG(par->ch_layout.u.mask));
            // Init gets a channel mask and no count. A count without a default layout, such as
            // 255, has no mask to stand for it, so the count is set on its own afterwards.
            info.m_channels = par->ch_layout.nb_channels;
            audio->SetSampleInfo(info);
            audio->m_properties.SetChildT<long long>(Conf::IFormatCodecAudio::TAG_SAMPLE_RATE,
                                                     par->sample_rate);
            audio->m_properties.SetChildT<long long>(Conf::IFormatCodecAudio::TAG_CHANNELS,
                                                     par->ch_layout.nb_channels);
            m_description = audio;
            break;
        }
        default: {
            intrusive_ptr<Conf::IFormatCodecSubtitle> subtitle =
                Conf::IFormatCodecSubtitle::Create();
            // The frame size of DVB bitmaps: up to 4096 x 4096, or the script's own value (0,
            // negative, huge) when its bit 30 is set, so that the rescale meets what it must
            // refuse while most runs stay fast.
            subtitle->m_properties.SetChildT<long long>(Conf::IFormatCodecSubtitle::TAG_DVB_WIDTH,
                                                        DvbSide(m_script.a));
            subtitle->m_properties.SetChildT<long long>(Conf::IFormatCodecSubtitle::TAG_DVB_HEIGHT,
                                                        DvbSide(m_script.b));
            subtitle->m_properties.SetChildT<std::string>(
                Conf::IFormatCodecSubtitle::TAG_CHARSET_ENCODING,
                (m_script.flags & 1) ? std::string("ISO-8859-1")
                                     : Conf::IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING);
            m_description = subtitle;
            break;
        }
    }
    m_description->m_properties.SetChildT<std::string>(Conf::IFormatCodec::TAG_CODEC_ID,
                                                       avcodec_get_name(par->codec_id));
    m_description->m_properties.SetChildT<bool>(Conf::IFormatCodec::TAG_LOSSLESS, false);
    boost::property_tree::ptree& runtime = m_description->GetInternalProperties();
    // A plain pointer that shares no ownership: it is valid as long as m_format lives, so the
    // parent must outlive whoever reads it from the description. The index below is 0 because the
    // constructor made a single stream.
    runtime.put<void*>(TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT, '.'),
                       static_cast<void*>(m_format.get()));
    runtime.put<unsigned>(TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, '.'), 0);
}

avTime ScriptedParent::GetPosition() {
    // Looks at the next packet without taking it. The result is AV_NOPTS_VALUE at the end of the
    // script and also for a packet that has no time.
    return m_next < m_script.packets.size() ? m_script.packets[m_next].time : AV_NOPTS_VALUE;
}

void ScriptedParent::RequestSeek(avTime target, intrusive_ptr<Proc::IStream>) {
    // Remembers the target and leaves the cursor where it is until DoSeek; a later request
    // replaces this one.
    m_seekTarget = target;
}

bool ScriptedParent::DoSeek() {
    m_next = 0;
    for (size_t i = 0; i < m_script.packets.size(); ++i) {
        const ScriptPacket& packet = m_script.packets[i];
        // The loop does not stop at a match, because script times may run backwards; the last
        // match in list order wins. With key packets at 0, 1000000 and 2000000 and a target of
        // 1500000, m_next becomes 1. Without a match it stays 0, the start.
        if (packet.key && packet.time != AV_NOPTS_VALUE && packet.time <= m_seekTarget) {
            m_next = i;
        }
    }
    return true;
}

intrusive_ptr<IDataPacket> ScriptedParent::Read() {
    if (m_terminated || m_next >= m_script.packets.size()) {
        return intrusive_ptr<IDataPacket>();
    }
    const ScriptPacket& packet = m_script.packets[m_next++];
    Proc::SafeAVPacket av(av_packet_alloc());
    if (!av || av_new_packet(av.get(), static_cast<int>(packet.data.size())) < 0) {
        throw std::bad_alloc();
    }
    // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
    if (!packet.data.empty()) {
        std::memcpy(av->data, packet.data.data(), packet.data.size());
    }
    // The AVPacket keeps the stream's time base, as the demuxer's packets do.
    const AVRational timeBase = m_script.timeBase;
    av->pts = ToStreamTime(packet.time, timeBase);
    av->dts = ToStreamTime(packet.decodeTime, timeBase);
    av->duration = ToStreamTime(packet.duration, timeBase);
    av->time_base = timeBase;
    if (packet.key) {
        av->flags |= AV_PKT_FLAG_KEY;
    }
    // The packet's own fields are in ticks while these arguments stay in microseconds: at 1/90000
    // a time of 40000 is passed beside a pts of 3600.
    return DataPacketFF::Create(av.get(), packet.time, packet.decodeTime, packet.duration,
                                packet.key);
}

}  // namespace Fuzz
}  // namespace Yoruna
