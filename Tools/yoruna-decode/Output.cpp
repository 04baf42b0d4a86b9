#include "Tools/yoruna-decode/Output.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include "Proc/FFWrapper/FrameFields.h"
#include "Tools/yoruna-decode/Options.h"

namespace Yoruna {
namespace Tools {

namespace {

// Calls `row(pointer, bytes)` for every row of every plane, in packed order.
template <class RowFunction>
bool ForEachPackedRow(const AVFrame& frame, RowFunction row) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    int widths[4] = {0, 0, 0, 0};
    if (desc == nullptr || av_image_fill_linesizes(widths, format, frame.width) < 0) {
        return false;
    }
    for (int plane = 0; plane < 4 && widths[plane] > 0; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(frame.height, desc->log2_chroma_h) : frame.height;
        if (frame.data[plane] == nullptr) {
            return false;
        }
        for (int y = 0; y < rows; ++y) {
            row(frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane],
                widths[plane]);
        }
    }
    return true;
}

}  // namespace

OutputFile::~OutputFile() {
    if (m_owned) {
        fclose(m_file);
    }
}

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

void OutputFile::Finish() {
    if (m_file == nullptr) {
        return;
    }
    bool ok = fflush(m_file) == 0 && ferror(m_file) == 0;
    if (m_owned) {
        ok = fclose(m_file) == 0 && ok;
        m_owned = false;
    }
    m_file = nullptr;
    if (!ok) {
        throw std::runtime_error("cannot write " + m_path);
    }
}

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
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    if (size != nullptr) {
        *size = total;
    }
    return hex;
}

void FrameMD5Writer::WriteHeader(const std::vector<VideoStream>& streams) {
    fprintf(m_out, "#format: frame checksums\n#version: 2\n#hash: MD5\n");
    for (const VideoStream& s : streams) {
        fprintf(m_out, "#tb %u: 1/1000000\n", s.index);
        fprintf(m_out, "#media_type %u: video\n", s.index);
        fprintf(m_out, "#codec_id %u: rawvideo\n", s.index);
        fprintf(m_out, "#dimensions %u: %dx%d\n", s.index, s.width, s.height);
        fprintf(m_out, "#sar %u: %d/%d\n", s.index, s.sar.num, s.sar.den);
    }
    fprintf(m_out, "#stream#, dts,        pts, duration,     size, hash\n");
}

bool FrameMD5Writer::WriteVideo(unsigned index, const IDataVideo& picture) {
    int size = 0;
    const std::string hash = PictureMD5(*picture.GetAVFrame(), &size);
    const int64_t start = picture.GetTime();
    return fprintf(m_out, "%u, %10" PRId64 ", %10" PRId64 ", %8" PRId64 ", %8d, %s\n", index, start,
                   start, static_cast<int64_t>(picture.GetDuration()), size, hash.c_str()) > 0;
}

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
        ok = ok && fwrite(data, 1, bytes, m_out) == static_cast<size_t>(bytes);
    });
    return ok;
}

}  // namespace Tools
}  // namespace Yoruna
