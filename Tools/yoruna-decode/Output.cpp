/*
 * Writes what was decoded as checksum rows, WAV or Y4M. OutputFile opens and closes the file,
 * while the writers only print to the FILE they hold, so a writer has to finish before its file
 * does. Pictures go through ForEachPackedRow and audio through AppendInterleavedSamples, so
 * checksums and media files are made from the same packed bytes. WriteHeader comes before the
 * rows, because WriteAudio looks up the rates stored there. WavWriter and Y4MWriter take their
 * headers from the first item they get.
 */
#include "Tools/yoruna-decode/Output.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include "Proc/FFWrapper/FrameFields.h"
#include "Host/FFWrapper/FFWrapper.h"
#include "Tools/yoruna-decode/Options.h"
#include "Tools/yoruna-decode/OutputSubtitles.h"

namespace Yoruna {
namespace Tools {

namespace {

// Calls `row(pointer, bytes)` for every row of every plane, in packed order.
template <class RowFunction>
bool ForEachPackedRow(const AVFrame& frame, RowFunction row) {
    // The widths come from the pixel format and are the bytes of picture data in a row, without
    // the padding that frame.linesize includes. An unknown format returns false before any row is
    // passed on.
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    int widths[4] = {0, 0, 0, 0};
    if (desc == nullptr || av_image_fill_linesizes(widths, format, frame.width) < 0) {
        return false;
    }
    // A plane of width 0 ends the list. YUV420P at 1920x1080 has widths 1920, 960, 960 and 0, with
    // 1080, 540 and 540 rows; the shift rounds up, so a height of 5 still has 3 chroma rows.
    for (int plane = 0; plane < 4 && widths[plane] > 0; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(frame.height, desc->log2_chroma_h) : frame.height;
        if (frame.data[plane] == nullptr) {
            return false;
        }
        for (int y = 0; y < rows; ++y) {
            // linesize is negative for a picture stored bottom-up, so the offset is computed as a
            // signed ptrdiff_t.
            row(frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane],
                widths[plane]);
        }
    }
    return true;
}

std::string Hex(const uint8_t digest[16]) {
    char hex[33];
    // Each snprintf writes two digits and a terminator that the next one overwrites; the last
    // terminator fills byte 33.
    for (int i = 0; i < 16; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return hex;
}

// The wav muxer's I/O on the tool's output file.
int WriteToFile(void* opaque, uint8_t* data, int size) {
    FILE* file = static_cast<FILE*>(opaque);
    // The muxer's I/O expects the byte count or a negative error code, so a short write is
    // reported as EIO rather than as a smaller count.
    return fwrite(data, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size)
               ? size
               : AVERROR(EIO);
}

int64_t SeekFile(void* opaque, int64_t offset, int whence) {
    FILE* file = static_cast<FILE*>(opaque);
    // AVSEEK_SIZE asks for the file's size instead of a move; fseeko has no such mode, so the
    // request is declined.
    if ((whence & AVSEEK_SIZE) != 0) {
        return AVERROR(ENOSYS);
    }
    // AVSEEK_FORCE is a flag of FFmpeg's own and must be masked out, or fseeko would get an
    // unknown whence.
    if (fseeko(file, offset, whence & ~AVSEEK_FORCE) != 0) {
        return AVERROR(errno);
    }
    return ftello(file);
}

// Used for both the allocation and the size given to avio_alloc_context, which must agree.
const int kWavBufferSize = 65536;

}  // namespace

// Closes a file that Finish did not get to, for example after an exception; a failure to close is
// not reported here. stdout is never owned and stays open.
OutputFile::~OutputFile() {
    if (m_owned) {
        fclose(m_file);
    }
}

// Keeps the path for the message in Finish. m_owned is set only after fopen succeeded, so neither
// a failed open nor stdout is ever closed.
void OutputFile::Open(const std::string& option, const std::string& path) {
    m_path = path;
    if (path == "-") {
        m_file = stdout;
        return;
    }
    m_file = fopen(path.c_str(), "wb");
    if (m_file == nullptr) {
        throw UsageError(option + ": cannot write " + path + ": " + strerror(errno));
    }
    m_owned = true;
}

// The place where write errors surface: ferror also catches failures of earlier writes whose
// result nobody looked at. A second call, or one without Open, finds no file and does nothing.
void OutputFile::Finish() {
    if (m_file == nullptr) {
        return;
    }
    bool ok = fflush(m_file) == 0 && ferror(m_file) == 0;
    if (m_owned) {
        // fclose stands before '&& ok' so that the file is closed even when the flush failed.
        // Ownership ends before the throw below, which keeps the destructor from closing it again.
        ok = fclose(m_file) == 0 && ok;
        m_owned = false;
    }
    m_file = nullptr;
    if (!ok) {
        throw std::runtime_error("cannot write " + m_path);
    }
}

// Hashes the packed rows, so two pictures with equal content but different row padding get the
// same checksum. size may be null; for YUV420P at 1920x1080 it receives 3110400. Without memory
// for the hash state the result is an empty string and size is left as it was.
std::string PictureMD5(const AVFrame& frame, int* size) {
    AVMD5* md5 = av_md5_alloc();
    if (md5 == nullptr) {
        return std::string();
    }
    av_md5_init(md5);
    int total = 0;
    ForEachPackedRow(frame, [&](const uint8_t* data, int bytes) {
        av_md5_update(md5, data, bytes);
        total += bytes;
    });
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    if (size != nullptr) {
        *size = total;
    }
    return Hex(digest);
}

std::string SamplesMD5(const AVFrame& frame, int* size) {
    std::string samples;
    // size is an int, so a block whose bytes would not fit one is refused; an empty string is
    // returned and size is not touched.
    if (!AppendInterleavedSamples(&frame, samples) || samples.size() > INT_MAX) {
        return std::string();
    }
    uint8_t digest[16];
    av_md5_sum(digest, reinterpret_cast<const uint8_t*>(samples.data()), samples.size());
    if (size != nullptr) {
        *size = static_cast<int>(samples.size());
    }
    return Hex(digest);
}

// Names no rate, so the one StreamHeader starts with applies; WriteVideo prints its times without
// converting them.
FrameMD5Writer::StreamHeader FrameMD5Writer::VideoHeader(unsigned index, int width, int height,
                                                         AVRational sar) {
    return {index,
            "video",
            "rawvideo",
            {{"dimensions", std::to_string(width) + "x" + std::to_string(height)},
             {"sar", std::to_string(sar.num) + "/" + std::to_string(sar.den)}}};
}

FrameMD5Writer::StreamHeader FrameMD5Writer::AudioHeader(unsigned index,
                                                         const Conf::SampleInfo& info) {
    const AVCodecID codec =
        InterleavedPcmCodec(Proc::SampleFormatFFMPEGFromYoruna(info.m_sampleFormat));
    // Without a mask FFmpeg names the count ("3 channels").
    AVChannelLayout layout{};
    // A mask of 0 is not tried at all, and a mask FFmpeg rejects takes the same way out: the
    // layout then carries only the channel count.
    if (info.m_channelLayout == 0 ||
        av_channel_layout_from_mask(&layout, info.m_channelLayout) < 0) {
        layout.order = AV_CHANNEL_ORDER_UNSPEC;
        layout.nb_channels = info.m_channels;
    }
    char name[128] = "";
    av_channel_layout_describe(&layout, name, sizeof name);
    av_channel_layout_uninit(&layout);
    // A sample rate of 0 or less gives the time base 1/1000000, the same rate WriteAudio falls
    // back to for an unknown stream.
    return {index,
            "audio",
            codec == AV_CODEC_ID_NONE ? "none" : avcodec_get_name(codec),
            {{"sample_rate", std::to_string(info.m_sampleRate)}, {"channel_layout_name", name}},
            info.m_sampleRate > 0 ? info.m_sampleRate : 1000000};
}

FrameMD5Writer::StreamHeader FrameMD5Writer::SubtitleHeader(unsigned index,
                                                            const std::string& codec) {
    return {index, "subtitle", codec, {}};
}

// Takes the streams by value because it sorts them: the header runs by stream index, whatever
// order the caller collected them in.
void FrameMD5Writer::WriteHeader(std::vector<StreamHeader> streams) {
    std::sort(streams.begin(), streams.end(),
              [](const StreamHeader& a, const StreamHeader& b) { return a.index < b.index; });
    fprintf(m_out, "#format: frame checksums\n#version: 2\n#hash: MD5\n");
    for (const StreamHeader& s : streams) {
        // WriteAudio converts times with this rate, so the rows agree with the #tb line printed
        // next.
        m_rates[s.index] = s.rate;
        fprintf(m_out, "#tb %u: 1/%d\n", s.index, s.rate);
        fprintf(m_out, "#media_type %u: %s\n", s.index, s.mediaType.c_str());
        fprintf(m_out, "#codec_id %u: %s\n", s.index, s.codecId.c_str());
        for (const auto& field : s.fields) {
            fprintf(m_out, "#%s %u: %s\n", field.first.c_str(), s.index, field.second.c_str());
        }
    }
    fprintf(m_out, "#stream#, dts,        pts, duration,     size, hash\n");
}

// An item has a single time, which fills both the dts and the pts column. Success means only that
// fprintf took the row; a later flush can still fail.
bool FrameMD5Writer::WriteRow(unsigned index, int64_t start, int64_t duration, int size,
                              const std::string& hash) {
    return fprintf(m_out, "%u, %10" PRId64 ", %10" PRId64 ", %8" PRId64 ", %8d, %s\n", index, start,
                   start, duration, size, hash.c_str()) > 0;
}

bool FrameMD5Writer::WriteVideo(unsigned index, const IDataVideo& picture) {
    int size = 0;
    const std::string hash = PictureMD5(*picture.GetAVFrame(), &size);
    return WriteRow(index, picture.GetTime(), picture.GetDuration(), size, hash);
}

bool FrameMD5Writer::WriteAudio(unsigned index, const IDataAudio& block) {
    int size = 0;
    const AVFrame& frame = *block.GetAVFrame();
    const std::string hash = SamplesMD5(frame, &size);
    // The block's start is its sample position rounded to microseconds, which rounds back to
    // that position for any rate up to 1 MHz.
    const auto known = m_rates.find(index);
    const int rate = known != m_rates.end() ? known->second : 1000000;
    const int64_t time = block.GetTime();
    // At 44100 Hz sample 1024 starts at 23220 µs, and 23220 * 44100 / 1000000 rounds back to 1024.
    // A missing time is passed through, since scaling would turn the marker into an ordinary
    // number.
    const int64_t start = time == AV_NOPTS_VALUE ? time : av_rescale(time, rate, 1000000);
    int64_t duration = std::max(block.GetSampleCount(), 0);
    // The sample count is in the frame's own rate and the row in the header's: 1024 samples at
    // 22050 Hz in a 44100 Hz stream last 2048.
    if (frame.sample_rate > 0 && frame.sample_rate != rate) {
        duration = av_rescale(duration, rate, frame.sample_rate);
    }
    return WriteRow(index, start, duration, size, hash);
}

// The packet allocation can fail here without notice; Start tests for it before anything is
// written.
WavWriter::WavWriter(FILE* out) : m_out(out), m_packet(av_packet_alloc()) {}

WavWriter::~WavWriter() = default;

// Builds the muxer from the first frame, whose format, rate and channel layout hold for the whole
// file. A sample format without a matching PCM codec is refused before anything is allocated.
bool WavWriter::Start(const AVFrame& frame) {
    const AVCodecID codec = InterleavedPcmCodec(static_cast<AVSampleFormat>(frame.format));
    if (codec == AV_CODEC_ID_NONE || !m_packet || frame.sample_rate <= 0) {
        return false;
    }
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "wav", nullptr) < 0) {
        return false;
    }
    m_muxer.reset(raw);
    // The I/O context may replace its buffer, so the memory has to come from av_malloc. Until
    // avio_alloc_context succeeds it still belongs to this method, which is why the failure path
    // frees it.
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kWavBufferSize));
    if (buffer == nullptr) {
        return false;
    }
    // Only a file that can seek gets its sizes filled in at the end.
    const bool seekable = fseeko(m_out, 0, SEEK_CUR) == 0;
    m_io.reset(avio_alloc_context(buffer, kWavBufferSize, 1, m_out, nullptr, &WriteToFile,
                                  seekable ? &SeekFile : nullptr));
    if (!m_io) {
        av_free(buffer);
        return false;
    }
    m_io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
    m_muxer->pb = m_io.get();
    // No encoder name in the file, so the same blocks always give the same bytes.
    m_muxer->flags |= AVFMT_FLAG_BITEXACT;

    AVStream* stream = avformat_new_stream(m_muxer.get(), nullptr);
    if (stream == nullptr) {
        return false;
    }
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = codec;
    par->sample_rate = frame.sample_rate;
    if (av_channel_layout_copy(&par->ch_layout, &frame.ch_layout) < 0) {
        return false;
    }
    par->bits_per_coded_sample = av_get_bits_per_sample(codec);
    // Bytes for one sample of every channel: 16 bits in stereo give 16 / 8 * 2 = 4.
    par->block_align = par->bits_per_coded_sample / 8 * par->ch_layout.nb_channels;
    // One tick is one sample, so Write can use its running sample count as the timestamp.
    stream->time_base = AVRational{1, frame.sample_rate};
    return avformat_write_header(m_muxer.get(), nullptr) >= 0;
}

bool WavWriter::Write(const IDataAudio& block) {
    const AVFrame& frame = *block.GetAVFrame();
    if (!m_muxer) {
        if (!Start(frame)) {
            return false;
        }
        // The header states one format for the whole file, so later blocks are compared with this
        // one and refused if they differ.
        m_info = block.GetSampleInfo();
    } else if (block.GetSampleInfo() != m_info) {
        return false;
    }
    // The string is reused from block to block and the call below appends to it, so the previous
    // block has to go first.
    m_interleaved.clear();
    if (!AppendInterleavedSamples(&frame, m_interleaved) || m_interleaved.size() > INT_MAX) {
        return false;
    }
    // The part of a block before the seek target (its start offset) is left out, so that the
    // file holds the stream from the target sample on, as a full decode cut there does.
    int samples = frame.nb_samples;
    const avTime offset = block.GetStartOffset();
    const int rate = m_info.m_sampleRate;
    if (offset > 0 && samples > 0 && rate > 0) {
        // An offset of 10000 µs at 48000 Hz is 480 samples. From a 16-bit stereo block of 1024
        // samples (4096 bytes, 4 per sample) that cuts 1920 bytes and leaves 544 samples. The
        // minimum keeps a longer offset from cutting more than the block has.
        const int64_t before = std::min<int64_t>(av_rescale(offset, rate, 1000000), samples);
        const size_t bytesPerSample = m_interleaved.size() / static_cast<size_t>(samples);
        m_interleaved.erase(0, static_cast<size_t>(before) * bytesPerSample);
        samples -= static_cast<int>(before);
    }
    // A block that lies wholly before the target is a success with nothing to write, and m_samples
    // does not move.
    if (m_interleaved.empty()) {
        return true;
    }
    av_packet_unref(m_packet.get());
    m_packet->data = reinterpret_cast<uint8_t*>(&m_interleaved[0]);
    m_packet->size = static_cast<int>(m_interleaved.size());
    m_packet->stream_index = 0;
    // Timestamps count the samples written so far and ignore the block's own time, so blocks are
    // joined end to end and the file starts at 0.
    m_packet->pts = m_samples;
    m_packet->dts = m_samples;
    m_packet->duration = samples;
    m_samples += samples;
    const int written = av_write_frame(m_muxer.get(), m_packet.get());
    // The packet only borrowed the samples.
    m_packet->data = nullptr;
    m_packet->size = 0;
    return written >= 0;
}

// Call it once after the last block. If no block ever came there is no muxer, and the file stays
// empty without this being an error.
bool WavWriter::Finish() {
    if (!m_muxer) {
        return true;
    }
    const bool ok = av_write_trailer(m_muxer.get()) >= 0;
    // Moves what the I/O context still buffers into the FILE, which has a buffer of its own that
    // OutputFile::Finish flushes. The error field then also shows writes that failed earlier.
    avio_flush(m_io.get());
    return ok && m_io->error == 0;
}

// SubtitleMD5 supplies hash and size; like a picture's, the event's times are printed without
// conversion.
bool FrameMD5Writer::WriteSubtitle(unsigned index, const IDataSubtitle& event) {
    int size = 0;
    const std::string hash = SubtitleMD5(event.GetAVSubtitle(), &size);
    return WriteRow(index, event.GetTime(), event.GetDuration(), size, hash);
}

// Null means that the format cannot be written: Write then returns false before any output, and no
// picture is converted to a listed format.
const char* Y4MWriter::ColorSpaceTag(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
            return "C420jpeg";
        case AV_PIX_FMT_YUV422P:
            return "C422";
        case AV_PIX_FMT_YUV444P:
            return "C444";
        case AV_PIX_FMT_YUVA444P:
            return "C444alpha";
        case AV_PIX_FMT_GRAY8:
            return "Cmono";
        default:
            return nullptr;
    }
}

bool Y4MWriter::Write(const IDataVideo& picture, AVRational rate) {
    const AVFrame& frame = *picture.GetAVFrame();
    const char* tag = ColorSpaceTag(static_cast<AVPixelFormat>(frame.format));
    if (tag == nullptr) {
        return false;
    }
    if (!m_headerWritten) {
        // An unset aspect ratio is written as A0:0, which y4m reads as unknown.
        const AVRational sar =
            frame.sample_aspect_ratio.num > 0 ? frame.sample_aspect_ratio : AVRational{0, 0};
        // y4m states one field order for the whole stream: the first picture's.
        const char* interlace = !Proc::IsInterlaced(&frame)     ? "Ip"
                                : Proc::IsTopFieldFirst(&frame) ? "It"
                                                                : "Ib";
        fprintf(m_out, "YUV4MPEG2 W%d H%d F%d:%d %s A%d:%d %s\n", frame.width, frame.height,
                rate.num, rate.den, interlace, sar.num, sar.den, tag);
        m_headerWritten = true;
    }
    fputs("FRAME\n", m_out);
    bool ok = true;
    ForEachPackedRow(frame, [&](const uint8_t* data, int bytes) {
        // After the first short write ok stays false and the remaining rows are skipped.
        ok = ok && fwrite(data, 1, bytes, m_out) == static_cast<size_t>(bytes);
    });
    return ok;
}

}  // namespace Tools
}  // namespace Yoruna
