// FFmpeg's error messages per input stream while the tool decodes, so that a stream that had
// packets but delivered nothing can be named together with what went wrong.
//
// The log is FFmpeg's log callback for as long as it lives (one at a time); every message still
// reaches FFmpeg's own printer, which applies the log level as before, so --quiet stays quiet.
// A message counts for a stream when it comes from the codec context that the demuxer attached
// to it, or from a copy of it that a frame-threaded decoder works on (same codec, and no other
// stream of the input decodes with it). libavcodec logs from its worker threads, so the counts
// are taken under a mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace Yoruna {
namespace Tools {

class DecodeErrorLog {
  public:
    struct Errors {
        unsigned long long count = 0;
        std::string last;  // the last message, without its line break
    };

    // Counts the errors of the streams of `input`, whose codec contexts the demuxer attached.
    explicit DecodeErrorLog(const AVFormatContext* input);
    ~DecodeErrorLog();
    DecodeErrorLog(const DecodeErrorLog&) = delete;
    DecodeErrorLog& operator=(const DecodeErrorLog&) = delete;

    Errors Get(unsigned stream) const;

  private:
    static void Callback(void* avcl, int level, const char* format, va_list args);
    // The input stream whose codec context logged, or -1.
    int StreamOf(const void* avcl) const;

    const AVFormatContext* const m_input;
    mutable std::mutex m_mutex;
    std::vector<Errors> m_errors;
};

}  // namespace Tools
}  // namespace Yoruna
