// Codec descriptions of the host: what a stream carries (compressed or decoded), as keys in a
// property tree, plus the run-time tree in which the demuxer leaves its FFmpeg state.
//
// Descriptions are reference-counted. Clone() gives an independent copy of keys and run-time tree;
// a description is not synchronised and is changed only by its owner.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "Core/Interfaces/Property.h"
#include "Host/ConfInt/SampleInfo.h"
#include "Host/CoreInt/RefCount.h"

namespace Yoruna {
namespace Conf {

class YORUNA_API IFormat : public virtual IRefCountable {
  public:
    ~IFormat() override;
    // Run-time values of the demuxer (e.g. its AVFormatContext*), keyed by '.'-separated paths.
    virtual const boost::property_tree::ptree& GetInternalProperties() const = 0;
    virtual boost::property_tree::ptree& GetInternalProperties() = 0;
};

class YORUNA_API IFormatCodec : public virtual IFormat {
  public:
    ~IFormatCodec() override;

    // Implementation name under which FFmpeg decoders register.
    static const std::string DECODER_FFMPEG_IMPL;

    // Keys of m_properties.
    static const std::string TAG_CODEC_ID;  // text: the codec's name (avcodec_get_name)
    static const std::string TAG_LOSSLESS;  // bool
    // Paths in GetInternalProperties(): the AVFormatContext* and the stream index.
    static const std::string TAG_RUNTIME_FFMPEG_CONTEXT;
    static const std::string TAG_RUNTIME_FFMPEG_STREAM_ID;

    virtual MediaType GetMediaType() const = 0;

    // The description's keys; a container node.
    Core::Property m_properties;

  protected:
    IFormatCodec();
};

class YORUNA_API IFormatCodecVideo : public virtual IFormatCodec {
  public:
    ~IFormatCodecVideo() override;

    static const std::string TAG_WIDTH;         // integer: displayed width
    static const std::string TAG_HEIGHT;        // integer: displayed height
    static const std::string TAG_IMAGE_FLAG;    // bool: a still image
    static const std::string TAG_PIXEL_FORMAT;  // integer: PixFmt of decoded pictures
    // integer, only for streams with a display matrix (phone videos): the degrees (0 to 359) by
    // which a picture is to be turned clockwise for display. Decoders hand pictures out as
    // coded; turning them is the player's business.
    static const std::string TAG_ROTATION;

    static intrusive_ptr<IFormatCodecVideo> Create();

    virtual intrusive_ptr<IFormatCodecVideo> Clone() const = 0;
    virtual void SetPixelFormat(PixFmt format) = 0;
    virtual PixFmt GetPixelFormat() const = 0;
};

class YORUNA_API IFormatCodecAudio : public virtual IFormatCodec {
  public:
    ~IFormatCodecAudio() override;

    static const std::string TAG_SAMPLE_RATE;     // integer, Hz
    static const std::string TAG_SAMPLE_FORMAT;   // integer: SampleFormats
    static const std::string TAG_CHANNEL_LAYOUT;  // integer: ChannelLayout mask
    static const std::string TAG_CHANNELS;        // integer

    static intrusive_ptr<IFormatCodecAudio> Create();

    virtual intrusive_ptr<IFormatCodecAudio> Clone() const = 0;
    // The samples described by the keys above.
    virtual SampleInfo GetSampleInfo() const = 0;
    virtual void SetSampleInfo(const SampleInfo& info) = 0;
};

class YORUNA_API IFormatCodecSubtitle : public virtual IFormatCodec {
  public:
    ~IFormatCodecSubtitle() override;

    static const std::string TAG_DVB_WIDTH;            // integer: frame size of DVB bitmaps
    static const std::string TAG_DVB_HEIGHT;           // integer
    static const std::string TAG_CHARSET_ENCODING;     // text: "sub_charenc"
    static const std::string NATIVE_CHARSET_ENCODING;  // "UTF-8"

    static intrusive_ptr<IFormatCodecSubtitle> Create();

    virtual intrusive_ptr<IFormatCodecSubtitle> Clone() const = 0;
};

}  // namespace Conf
}  // namespace Yoruna
