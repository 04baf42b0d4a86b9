// The host's pull-stream interfaces, implemented by the host's demuxer (IStreamRaw) and by the
// decoded streams of decoder plug-ins (IDecoderVideo, IDecoderAudio, IDecoderSubtitle).
//
// A stream is reference-counted and may be called from any host thread; the implementations say
// which operations serialise. The seek protocol is RequestSeek, DoSeek, GetSeekResult, then Read.
#pragma once

#include "Core/Interfaces/Property.h"
#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/RefCount.h"
#include "Host/MediaTypes/Data.h"

namespace Yoruna {
namespace Proc {

class YORUNA_API IStream : public virtual IRefCountable {
  public:
    ~IStream() override;
    virtual void Initialize(const Core::Property& settings) = 0;
    virtual Core::Property GetSettings() const = 0;
    // Where the stream ends on the host's timeline, or AV_NOPTS_VALUE.
    virtual avTime GetDuration() const = 0;
    virtual avTime GetPosition() = 0;
    virtual intrusive_ptr<IData> ReadStream() = 0;
    virtual void RequestSeek(avTime target, intrusive_ptr<IStream> requester) = 0;
    virtual bool DoSeek() = 0;
    virtual bool GetSeekResult() = 0;
    virtual intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const = 0;
    virtual Core::Property GetStatistic() const = 0;
    virtual void Terminate() = 0;
    virtual bool IsTerminated() const = 0;
    virtual void ReleaseInternalData() = 0;
};

class YORUNA_API IStreamAudio : public virtual IStream {
  public:
    ~IStreamAudio() override;
    virtual intrusive_ptr<IDataAudio> Read() = 0;
    virtual intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() const = 0;
    intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override {
        return GetFormatCodec();
    }
};

class YORUNA_API IStreamVideo : public virtual IStream {
  public:
    ~IStreamVideo() override;
    virtual intrusive_ptr<IDataVideo> Read() = 0;
    virtual intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() const = 0;
    intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override {
        return GetFormatCodec();
    }
};

class YORUNA_API IStreamSubtitle : public virtual IStream {
  public:
    ~IStreamSubtitle() override;
    virtual intrusive_ptr<IDataSubtitle> Read() = 0;
    virtual intrusive_ptr<const Conf::IFormatCodecSubtitle> GetFormatCodec() const = 0;
    intrusive_ptr<const Conf::IFormatCodec> GetFormatCodecBase() const override {
        return GetFormatCodec();
    }
};

// Marks a stream that decodes.
class YORUNA_API IDecoder {
  public:
    virtual ~IDecoder();
};

class YORUNA_API IDecoderAudio : public virtual IStreamAudio, public virtual IDecoder {
  public:
    ~IDecoderAudio() override;
};

class YORUNA_API IDecoderVideo : public virtual IStreamVideo, public virtual IDecoder {
  public:
    ~IDecoderVideo() override;
};

class YORUNA_API IDecoderSubtitle : public IStreamSubtitle, public virtual IDecoder {
  public:
    ~IDecoderSubtitle() override;
};

// A stream of compressed packets of one elementary stream.
class YORUNA_API IStreamRaw : public virtual IStream {
  public:
    ~IStreamRaw() override;
    // The next packet, or null at the end of the data.
    virtual intrusive_ptr<IDataPacket> Read() = 0;
    virtual MediaType GetMediaType() const = 0;
};

}  // namespace Proc
}  // namespace Yoruna
