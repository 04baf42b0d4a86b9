#include "Host/ConfInt/FormatCodec.h"

#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Yoruna {
namespace Conf {

// Out-of-line destructors: the key functions that keep the descriptions' type information in
// this library, so dynamic_cast between their kinds works across modules.
IFormat::~IFormat() = default;
IFormatCodec::~IFormatCodec() = default;
IFormatCodecVideo::~IFormatCodecVideo() = default;
IFormatCodecAudio::~IFormatCodecAudio() = default;
IFormatCodecSubtitle::~IFormatCodecSubtitle() = default;

IFormatCodec::IFormatCodec() : m_properties("FormatCodec") {}

const std::string IFormatCodec::DECODER_FFMPEG_IMPL = "ffmpeg";
const std::string IFormatCodec::TAG_CODEC_ID = "CodecId";
const std::string IFormatCodec::TAG_LOSSLESS = "Lossless";
// Dotted: the run-time tree reads '.' as a path separator, so both live under "runtime.ffmpeg".
const std::string IFormatCodec::TAG_RUNTIME_FFMPEG_CONTEXT = "runtime.ffmpeg.context";
const std::string IFormatCodec::TAG_RUNTIME_FFMPEG_STREAM_ID = "runtime.ffmpeg.stream_id";

const std::string IFormatCodecVideo::TAG_WIDTH = "Width";
const std::string IFormatCodecVideo::TAG_HEIGHT = "Height";
const std::string IFormatCodecVideo::TAG_IMAGE_FLAG = "ImageFlag";
const std::string IFormatCodecVideo::TAG_PIXEL_FORMAT = "PixelFormat";
const std::string IFormatCodecVideo::TAG_ROTATION = "Rotation";

const std::string IFormatCodecAudio::TAG_SAMPLE_RATE = "SampleRate";
const std::string IFormatCodecAudio::TAG_SAMPLE_FORMAT = "SampleFormat";
const std::string IFormatCodecAudio::TAG_CHANNEL_LAYOUT = "ChannelLayout";
const std::string IFormatCodecAudio::TAG_CHANNELS = "Channels";

const std::string IFormatCodecSubtitle::TAG_DVB_WIDTH = "DvbWidth";
const std::string IFormatCodecSubtitle::TAG_DVB_HEIGHT = "DvbHeight";
// libavcodec's own option name: the decoders pass the key through as an open option.
const std::string IFormatCodecSubtitle::TAG_CHARSET_ENCODING = "sub_charenc";
const std::string IFormatCodecSubtitle::NATIVE_CHARSET_ENCODING = "UTF-8";

namespace {

// An integer key as an int; a missing key, or one out of the int range, gives `fallback`.
int IntKey(const Core::Property& properties, const std::string& key, int fallback) {
    Core::Property::const_iterator child = properties.FindChild(key);
    if (child == properties.end()) {
        return fallback;
    }
    const long long value = child->GetInt64();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return static_cast<int>(value);
}

// What every description kind shares: counting and the run-time tree.
template <class Interface>
class FormatCodecImpl : public Core::RefCounted<Interface> {
  public:
    const boost::property_tree::ptree& GetInternalProperties() const override { return m_internal; }
    boost::property_tree::ptree& GetInternalProperties() override { return m_internal; }

  protected:
    // Counters are not copied, so Clone builds a fresh object and copies the content into it.
    void CopyContentFrom(const FormatCodecImpl& other) {
        this->m_properties = other.m_properties;
        m_internal = other.m_internal;
    }

  private:
    boost::property_tree::ptree m_internal;
};

class FormatCodecVideo final : public FormatCodecImpl<IFormatCodecVideo> {
  public:
    MediaType GetMediaType() const override { return MEDIA_TYPE_VIDEO; }

    intrusive_ptr<IFormatCodecVideo> Clone() const override {
        intrusive_ptr<FormatCodecVideo> copy(new FormatCodecVideo());
        copy->CopyContentFrom(*this);
        return copy;
    }

    void SetPixelFormat(PixFmt format) override {
        m_properties.SetChildT<long long>(TAG_PIXEL_FORMAT, format);
    }

    PixFmt GetPixelFormat() const override {
        const int format = IntKey(m_properties, TAG_PIXEL_FORMAT, PIX_FMT_NONE);
        return format >= 0 && format < PIX_FMT_COUNT ? static_cast<PixFmt>(format) : PIX_FMT_NONE;
    }
};

class FormatCodecAudio final : public FormatCodecImpl<IFormatCodecAudio> {
  public:
    MediaType GetMediaType() const override { return MEDIA_TYPE_AUDIO; }

    intrusive_ptr<IFormatCodecAudio> Clone() const override {
        intrusive_ptr<FormatCodecAudio> copy(new FormatCodecAudio());
        copy->CopyContentFrom(*this);
        return copy;
    }

    SampleInfo GetSampleInfo() const override {
        SampleInfo info;
        info.m_sampleRate = IntKey(m_properties, TAG_SAMPLE_RATE, 0);
        const int format = IntKey(m_properties, TAG_SAMPLE_FORMAT, SAMPLE_FMT_NONE);
        info.m_sampleFormat = format >= SAMPLE_FMT_U8 && format <= SAMPLE_FMT_S64P
                                  ? static_cast<SampleFormats>(format)
                                  : SAMPLE_FMT_NONE;
        Core::Property::const_iterator layout = m_properties.FindChild(TAG_CHANNEL_LAYOUT);
        // The mask is kept bit for bit in the signed 64-bit key.
        info.m_channelLayout =
            layout == m_properties.end() ? 0 : static_cast<ChannelLayout>(layout->GetInt64());
        info.m_channels = IntKey(m_properties, TAG_CHANNELS, 0);
        return info;
    }

    void SetSampleInfo(const SampleInfo& info) override {
        m_properties.SetChildT<long long>(TAG_SAMPLE_RATE, info.m_sampleRate);
        m_properties.SetChildT<long long>(TAG_SAMPLE_FORMAT, info.m_sampleFormat);
        m_properties.SetChildT<long long>(TAG_CHANNEL_LAYOUT,
                                          static_cast<long long>(info.m_channelLayout));
        m_properties.SetChildT<long long>(TAG_CHANNELS, info.m_channels);
    }
};

class FormatCodecSubtitle final : public FormatCodecImpl<IFormatCodecSubtitle> {
  public:
    // Text subtitles (by the codec's descriptor) are their own media kind; everything else,
    // including a description without a codec yet, is a bitmap subtitle.
    MediaType GetMediaType() const override {
        Core::Property::const_iterator codec = m_properties.FindChild(TAG_CODEC_ID);
        if (codec != m_properties.end() && codec->GetType() == PROPERTY_TYPE_STRING) {
            const AVCodecDescriptor* descriptor =
                avcodec_descriptor_get_by_name(codec->GetString().c_str());
            if (descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_TEXT_SUB) != 0) {
                return MEDIA_TYPE_TEXT_SUBTITLE;
            }
        }
        return MEDIA_TYPE_SUBTITLE;
    }

    intrusive_ptr<IFormatCodecSubtitle> Clone() const override {
        intrusive_ptr<FormatCodecSubtitle> copy(new FormatCodecSubtitle());
        copy->CopyContentFrom(*this);
        return copy;
    }
};

}  // namespace

intrusive_ptr<IFormatCodecVideo> IFormatCodecVideo::Create() {
    return intrusive_ptr<IFormatCodecVideo>(new FormatCodecVideo());
}

intrusive_ptr<IFormatCodecAudio> IFormatCodecAudio::Create() {
    return intrusive_ptr<IFormatCodecAudio>(new FormatCodecAudio());
}

intrusive_ptr<IFormatCodecSubtitle> IFormatCodecSubtitle::Create() {
    return intrusive_ptr<IFormatCodecSubtitle>(new FormatCodecSubtitle());
}

}  // namespace Conf
}  // namespace Yoruna
