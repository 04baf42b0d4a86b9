// Factories of the host's FFmpeg-backed data objects. All are safe to call from any thread.
#pragma once

#include <cstdint>

#include "Host/MediaTypes/Data.h"

namespace Yoruna {

class YORUNA_API DataPacketFF {
  public:
    // Takes the packet's references (the AVPacket is left blank). Times are microseconds;
    // the AVPacket keeps its own time base.
    static intrusive_ptr<IDataPacket> Create(AVPacket* packet, avTime time, avTime decodeTime,
                                             avTime duration, bool keyFrame);
};

class YORUNA_API DataVideoFF {
  public:
    // A picture with its own planes, each aligned for SIMD, taken from a buffer pool per format
    // and size; the content is undefined.
    static intrusive_ptr<IDataVideo> Create(Conf::PixFmt format, int width, int height,
                                            int aspectNum, int aspectDen);
    // The same, filled with a copy of the given planes.
    static intrusive_ptr<IDataVideo> Create(Conf::PixFmt format, int width, int height,
                                            int aspectNum, int aspectDen,
                                            const uint8_t* const data[], const int linesize[]);
    // A picture of that format and size without planes yet: AllocatePlanes gives them, so that a
    // picture can be handed on before its memory is taken. Until then its AVFrame has no data and
    // it must not be read or cloned.
    static intrusive_ptr<IDataVideo> CreateWithoutPlanes(Conf::PixFmt format, int width, int height,
                                                         int aspectNum, int aspectDen);
    // Gives a picture made by CreateWithoutPlanes its planes (content undefined; or a copy of the
    // given planes, read as the picture's format and size), keeping the rest of its AVFrame.
    // Throws as Create does; std::invalid_argument for a picture with planes.
    static void AllocatePlanes(IDataVideo& picture);
    static void AllocatePlanes(IDataVideo& picture, const uint8_t* const data[],
                               const int linesize[]);
};

class YORUNA_API DataAudioFF {
  public:
    // A block of `count` samples; its duration is count / rate seconds. Content is undefined.
    static intrusive_ptr<IDataAudio> CreateBySampleCount(const Conf::SampleInfo& info, int count);
};

class YORUNA_API DataSubtitleFF {
  public:
    // Takes over the subtitle's rectangles, bitmaps, palettes and texts (the caller must not free
    // them). Time: pts + start_display_time; duration: end_display_time - start_display_time.
    static intrusive_ptr<IDataSubtitle> Create(const AVSubtitle& subtitle);
};

}  // namespace Yoruna
