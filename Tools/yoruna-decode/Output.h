// The tool's output files and the writers of its binary and text outputs: framemd5 checksums in
// FFmpeg's format and YUV4MPEG2 video (the JSON report is in Report.h). Each object is used by
// one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Core/Interfaces/Property.h"
#include "Host/MediaTypes/Data.h"

namespace Yoruna {
namespace Tools {

// The file of an output option; "-" is stdout, which stays open. Closed on destruction, so an
// exception on the way leaves no descriptor behind.
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates (or truncates) `path`; throws UsageError naming `option` when it cannot.
    void Open(const std::string& option, const std::string& path);

    FILE* Get() const { return m_file; }  // null when not opened
    bool IsStdout() const { return m_file == stdout; }

    // Flushes (and closes a file of its own); a write that failed on the way throws
    // std::runtime_error.
    void Finish();

  private:
    FILE* m_file = nullptr;
    bool m_owned = false;
    std::string m_path;
};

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
    // The header follows the first picture (its size, aspect and field order); `rate` is the
    // frame rate announced.
    bool Write(const IDataVideo& picture, AVRational rate);

  private:
    FILE* m_out;
    bool m_headerWritten;
};

}  // namespace Tools
}  // namespace Yoruna
