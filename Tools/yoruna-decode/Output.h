// The tool's output files and the writers of its binary and text outputs: framemd5 checksums in
// FFmpeg's format, YUV4MPEG2 video and WAV audio (the JSON report is in Report.h). Each object is
// used by one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Core/Interfaces/Property.h"
#include "Host/ConfInt/SampleInfo.h"
#include "Host/MediaTypes/Data.h"
#include "Proc/FFWrapper/SafeTypes.h"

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

// MD5 of an audio block's samples, channels interleaved in its format's packed form, as hex;
// `size` receives the interleaved size. Empty for a block without usable samples.
std::string SamplesMD5(const AVFrame& frame, int* size);

// Lines of `ffmpeg -f framemd5` (version 2). Video and subtitle rows have times in microseconds;
// audio rows, as ffmpeg writes them, count samples (time base 1/sample rate): a block's time is
// the sample position its start rounds from, its duration its sample count, so blocks that follow
// each other meet exactly (in microseconds each time and duration would be rounded by itself).
class FrameMD5Writer {
  public:
    // The header lines of one stream after its time base: media type, codec and the media's own
    // fields in FFmpeg's order.
    struct StreamHeader {
        unsigned index;
        std::string mediaType;  // "video", "audio", "subtitle"
        std::string codecId;    // "rawvideo", "pcm_f32le", ...
        std::vector<std::pair<std::string, std::string>> fields;
        int rate = 1000000;  // the time base of the rows is 1/rate
    };
    static StreamHeader VideoHeader(unsigned index, int width, int height, AVRational sar);
    // The codec is the interleaved PCM form of the blocks' sample format.
    static StreamHeader AudioHeader(unsigned index, const Conf::SampleInfo& info);
    // `codec` is the name of the stream's codec.
    static StreamHeader SubtitleHeader(unsigned index, const std::string& codec);

    // Writes to `out`, which the caller keeps open.
    explicit FrameMD5Writer(FILE* out) : m_out(out) {}
    // The streams in index order.
    void WriteHeader(std::vector<StreamHeader> streams);
    // One row per delivered item. Each returns false when writing fails.
    bool WriteVideo(unsigned index, const IDataVideo& picture);
    bool WriteAudio(unsigned index, const IDataAudio& block);
    // The checksum of a subtitle event is SubtitleMD5's (OutputSubtitles.h).
    bool WriteSubtitle(unsigned index, const IDataSubtitle& event);

  private:
    bool WriteRow(unsigned index, int64_t start, int64_t duration, int size,
                  const std::string& hash);

    FILE* m_out;
    std::map<unsigned, int> m_rates;  // the rows' time base of each stream: 1/rate
};

// WAV of one audio stream through libavformat's wav muxer: the blocks' samples interleaved, in
// their own sample format (integer PCM, or IEEE float), WAVE_FORMAT_EXTENSIBLE with the channel
// mask where plain WAVE cannot say it. The sizes in the header are filled in at the end when the
// output can seek (not on a pipe).
class WavWriter {
  public:
    explicit WavWriter(FILE* out);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // The header follows the first block; every block must have the first one's format. false
    // when the block cannot be written (another format, or a failed write).
    bool Write(const IDataAudio& block);
    // Writes the trailer. false when that fails.
    bool Finish();

  private:
    bool Start(const AVFrame& frame);

    FILE* m_out;
    // The I/O goes after the muxer that writes through it.
    Proc::SafeAVIOContext m_io;
    Proc::SafeMuxerContext m_muxer;
    Proc::SafeAVPacket m_packet;
    Conf::SampleInfo m_info;
    int64_t m_samples = 0;
    std::string m_interleaved;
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
