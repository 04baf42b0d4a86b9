#include "Proc/Codecs/Decoders.ff/decoder_ff.h"

#include <cstring>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Core/Interfaces/Exceptions.h"
#include "Host/CoreInt/TimeMath.h"
#include "Host/FFWrapper/FFWrapper.h"

namespace Yoruna {
namespace Proc {
namespace Codec {

namespace {

typedef boost::property_tree::ptree::path_type TreePath;

bool IsCodecOpen(const AVCodecContext* codec) {
    return codec != nullptr && codec->codec != nullptr;
}

// libdav1d 1.0 (Debian 12) can deadlock its own threads in the first decode after dav1d_flush on
// a damaged stream (the caller waits in dav1d_get_picture for ever, its workers idle); a fresh
// context gives the same pictures and does not hang.
bool FlushesByReopen(const AVCodecContext* codec) {
    return std::strcmp(codec->codec->name, "libdav1d") == 0;
}

}  // namespace

DecoderFFMPEG::DecoderFFMPEG()
    : m_codec(nullptr),
      m_stream(nullptr),
      m_streamStart(AV_NOPTS_VALUE),
      m_released(false),
      m_firstPacket(false),
      m_currentTime(AV_NOPTS_VALUE) {}

DecoderFFMPEG::~DecoderFFMPEG() {
    Close();
}

int DecoderFFMPEG::OpenCodec(const AVCodec* decoder) {
    AVDictionary* options = m_options.release();
    const int result = avcodec_open2(m_codec, decoder, &options);
    m_options.reset(options);
    return result;
}

void DecoderFFMPEG::AddCharsetOption(const std::string& charset) {
    // Text in the native encoding needs no conversion, and libavcodec would refuse an empty name.
    if (charset.empty() || charset == Conf::IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING) {
        return;
    }
    AVDictionary* options = m_options.release();
    av_dict_set(&options, Conf::IFormatCodecSubtitle::TAG_CHARSET_ENCODING.c_str(), charset.c_str(),
                0);
    m_options.reset(options);
}

bool DecoderFFMPEG::Open(const intrusive_ptr<const Conf::IFormatCodec>& format) {
    m_released = false;

    // The demuxer stores both values through the tree's own text conversion; '.' in the keys
    // separates path levels.
    const boost::property_tree::ptree& runtime = format->GetInternalProperties();
    const AVFormatContext* context = static_cast<const AVFormatContext*>(
        runtime.get<void*>(TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT, '.')));
    const unsigned index =
        runtime.get<unsigned>(TreePath(Conf::IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID, '.'));

    AVCodecContext* codec = nullptr;
    if (context != nullptr && index < context->nb_streams && context->streams[index] != nullptr) {
        codec = StreamCodecContext(context, index);
    }
    if (codec == nullptr) {
        YORUNA_THROW(DecoderException() << TagDescription(
                         "Can't create decoder: format of input stream is not supported."));
    }

    m_stream = context->streams[index];
    m_codec = codec;
    m_streamStart = AV_NOPTS_VALUE;
    if (m_stream->start_time != AV_NOPTS_VALUE && m_stream->time_base.num > 0 &&
        m_stream->time_base.den > 0) {
        const avTime start =
            av_rescale_q(m_stream->start_time, m_stream->time_base, AVRational{1, 1000000});
        const avTime inputStart = context->start_time != AV_NOPTS_VALUE ? context->start_time : 0;
        if (start != AV_NOPTS_VALUE) {
            m_streamStart = Time::SaturatingSub(start, inputStart);
        }
    }
    m_options.reset();
    m_decodeAdapter.Reset();

    m_codec->workaround_bugs = FF_BUG_AUTODETECT;
    m_codec->lowres = 0;
    m_codec->idct_algo = FF_IDCT_AUTO;

    m_currentTime = 0;
    m_firstPacket = true;

    const AVCodec* decoder = avcodec_find_decoder(m_codec->codec_id);
    if (decoder == nullptr) {
        return false;
    }

    AVDictionary* options = m_options.release();
    if (av_dict_get(options, "threads", nullptr, 0) == nullptr) {
        av_dict_set(&options, "threads", "auto", 0);
    }
    if (m_codec->codec_type == AVMEDIA_TYPE_AUDIO) {
        // Audio must leave the codec with its packet: the audio timeline checks each packet's
        // time against the audio handed out so far, and frame threads (flac, alac, ...) would
        // hold one packet of audio back per thread. No audio decoder has slice threads, so this
        // decodes on the calling thread.
        av_dict_set(&options, "thread_type", "slice", 0);
    }
    m_options.reset(options);
    if (m_codec->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        const Conf::IFormatCodecSubtitle* subtitle =
            dynamic_cast<const Conf::IFormatCodecSubtitle*>(format.get());
        const std::string& key = Conf::IFormatCodecSubtitle::TAG_CHARSET_ENCODING;
        if (subtitle != nullptr && subtitle->m_properties.ChildExists(key)) {
            AddCharsetOption(subtitle->m_properties[key].GetString());
        }
    }
    // Video and audio frames are always reference-counted on this libavcodec, so they need no
    // option of their own.

    if (OpenCodec(decoder) < 0) {
        return false;
    }
    if ((m_codec->time_base.num == 0 || m_codec->time_base.den == 0) &&
        m_codec->codec_type != AVMEDIA_TYPE_SUBTITLE) {
        return false;
    }
    if (IsCodecOpen(m_codec)) {
        avcodec_flush_buffers(m_codec);
    }
    m_decodeAdapter.Reset();
    m_firstPacket = true;
    m_currentTime = AV_NOPTS_VALUE;
    return true;
}

void DecoderFFMPEG::Flush(long long /*position*/) {
    if (IsCodecOpen(m_codec) && FlushesByReopen(m_codec)) {
        // Reopened at the next decode call, as after a release.
        CloseCodecForReopen(m_codec);
        m_released = true;
    } else if (IsCodecOpen(m_codec)) {
        avcodec_flush_buffers(m_codec);
    }
    m_decodeAdapter.Reset();
    m_firstPacket = true;
    m_currentTime = AV_NOPTS_VALUE;
}

void DecoderFFMPEG::ReleaseInternalData() {
    if (IsCodecOpen(m_codec)) {
        CloseCodecForReopen(m_codec);
        m_released = true;
    }
    m_decodeAdapter.Reset();
    m_firstPacket = true;
}

void DecoderFFMPEG::ReopenDecoderIfNeeded() {
    if (!m_released) {
        return;
    }
    if (m_codec != nullptr) {
        OpenCodec(avcodec_find_decoder(m_codec->codec_id));
    }
    m_decodeAdapter.Reset();
    m_released = false;
}

void DecoderFFMPEG::Close() {
    m_firstPacket = true;
    if (IsCodecOpen(m_codec)) {
        CloseCodecForReopen(m_codec);
        m_released = true;
    }
    m_decodeAdapter.Reset();
}

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
