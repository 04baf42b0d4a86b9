// Writers of the tool's outputs: framemd5 checksums in FFmpeg's format, YUV4MPEG2 video and a
// JSON report. Each writer is used by one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Core/Interfaces/Property.h"
#include "Host/MediaTypes/Data.h"

namespace Yoruna {
namespace Tools {

// MD5 of a picture's planes packed tightly in its own pixel format (the layout
// av_image_copy_to_buffer gives with align 1), as hex; `size` receives the packed size.
std::string PictureMD5(const AVFrame& frame, int* size);

// Lines of `ffmpeg -f framemd5` (version 2), with times in microseconds.
class FrameMD5Writer {
  public:
    struct VideoStream {
        unsigned index;
        int width;
        int height;
        AVRational sar;
    };

    // Writes to `out`, which the caller keeps open.
    explicit FrameMD5Writer(FILE* out) : m_out(out) {}
    void WriteHeader(const std::vector<VideoStream>& streams);
    // One row per delivered item. Returns false when writing fails.
    bool WriteVideo(unsigned index, const IDataVideo& picture);

  private:
    FILE* m_out;
};

// YUV4MPEG2 of one video stream in a planar YUV or gray format.
class Y4MWriter {
  public:
    // The y4m colour-space tag of an FFmpeg pixel format, or null when y4m cannot carry it.
    static const char* ColorSpaceTag(AVPixelFormat format);

    explicit Y4MWriter(FILE* out) : m_out(out), m_headerWritten(false) {}
    // The header follows the first picture; `rate` is the frame rate announced.
    bool Write(const IDataVideo& picture, AVRational rate);

  private:
    FILE* m_out;
    bool m_headerWritten;
};

// A small JSON writer for the report. Texts become JSON strings; bytes that are not UTF-8 (file
// names and codec texts can hold anything) become U+FFFD, so the result is always valid JSON.
std::string JsonEscape(const std::string& text);
// A number as JSON: the shortest text that reads back as the same value; null when not finite.
std::string JsonNumber(double value);
// A property tree as JSON: containers become objects, values their JSON kind.
std::string PropertyToJson(const Core::Property& property);

}  // namespace Tools
}  // namespace Yoruna
