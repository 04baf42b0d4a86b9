// The host's data objects: compressed packets, pictures, audio blocks and subtitle events, each
// with a start time and a duration in microseconds. Reference-counted; an object is changed only
// by its current owner, and any thread may hold references.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "Host/ConfInt/SampleInfo.h"
#include "Host/CoreInt/RefCount.h"

namespace Yoruna {

class YORUNA_API IData : public virtual IRefCountable {
  public:
    ~IData() override;
    virtual avTime GetDuration() const = 0;
    virtual void SetDuration(avTime duration) = 0;
    virtual avTime GetTime() const = 0;
    virtual void SetTime(avTime time) = 0;
    // Length of the leading part of the item that lies before the wanted start position.
    virtual void SetStartOffset(avTime offset) = 0;
    virtual avTime GetStartOffset() const = 0;
};

// A compressed packet. It owns its AVPacket, whose pts/dts/duration stay in the stream's time
// base; GetTime/GetDecodeTime/GetDuration are microseconds.
class YORUNA_API IDataPacket : public virtual IData {
  public:
    ~IDataPacket() override;
    virtual avTime GetDecodeTime() const = 0;
    virtual bool IsKeyFrame() const = 0;
    virtual const AVPacket* GetAVPacket() const = 0;
};

// Decoded audio. The AVFrame holds the block's samples in its SampleInfo's layout.
class YORUNA_API IDataAudio : public virtual IData {
  public:
    ~IDataAudio() override;
    virtual const Conf::SampleInfo& GetSampleInfo() const = 0;
    virtual AVFrame* GetAVFrame() const = 0;
    // Writes the format's silence into every sample (0x80 for unsigned 8-bit).
    virtual void FillSilence() = 0;
    virtual int GetSampleCount() const = 0;
};

// A decoded picture whose planes the AVFrame describes (format, width, height, aspect).
class YORUNA_API IDataVideo : public virtual IData {
  public:
    ~IDataVideo() override;
    virtual AVFrame* GetAVFrame() const = 0;
    // A separate object whose time, duration and start offset change alone. With deep = false
    // the pixels are shared by reference and must not be written through either object.
    virtual intrusive_ptr<IDataVideo> Clone(bool deep) const = 0;
    virtual Conf::PixFmt GetPixelFormat() const = 0;
};

// A decoded subtitle event; it owns the AVSubtitle's rectangles, bitmaps, palettes and texts.
class YORUNA_API IDataSubtitle : public virtual IData {
  public:
    ~IDataSubtitle() override;
    virtual const AVSubtitle& GetAVSubtitle() const = 0;
    virtual AVSubtitle& GetAVSubtitle() = 0;
};

}  // namespace Yoruna
