/*
 * Converts between host and FFmpeg formats through two arrays whose index is the host enumerator.
 * Towards FFmpeg a range check and an array access suffice; the way back searches the same array,
 * so both directions share one table. A new host format needs its entry at the position of its
 * enumerator.
 */
#include "Host/ConfInt/PixelFormats.h"

#include <iterator>

namespace Yoruna {
namespace Conf {

namespace {

// Indexed by PixFmt.
const AVPixelFormat kPixelFormats[] = {
    AV_PIX_FMT_YUV420P,  AV_PIX_FMT_RGB24,    AV_PIX_FMT_BGR24,    AV_PIX_FMT_YUV422P,
    AV_PIX_FMT_YUV444P,  AV_PIX_FMT_NV12,     AV_PIX_FMT_NV21,     AV_PIX_FMT_ARGB,
    AV_PIX_FMT_RGBA,     AV_PIX_FMT_ABGR,     AV_PIX_FMT_BGRA,     AV_PIX_FMT_YUV440P,
    AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA444P, AV_PIX_FMT_YUVA422P,
};
// Checks the length only: two swapped entries would still compile and map formats wrongly.
static_assert(std::size(kPixelFormats) == PIX_FMT_COUNT, "one FFmpeg format per host format");

// Indexed by SampleFormats.
const AVSampleFormat kSampleFormats[] = {
    AV_SAMPLE_FMT_U8,   AV_SAMPLE_FMT_S16,  AV_SAMPLE_FMT_S32,  AV_SAMPLE_FMT_FLT,
    AV_SAMPLE_FMT_DBL,  AV_SAMPLE_FMT_U8P,  AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S32P,
    AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_DBLP, AV_SAMPLE_FMT_S64,  AV_SAMPLE_FMT_S64P,
};
// SampleFormats has no count member, so a format appended after SAMPLE_FMT_S64P must replace it
// here.
static_assert(std::size(kSampleFormats) == SAMPLE_FMT_S64P + 1,
              "one FFmpeg format per host format");

}  // namespace

AVPixelFormat FFmpegPixelFormat(PixFmt format) {
    // Stops PIX_FMT_NONE (-1) and PIX_FMT_COUNT (15) from indexing outside the array.
    if (format < 0 || format >= PIX_FMT_COUNT) {
        return AV_PIX_FMT_NONE;
    }
    return kPixelFormats[format];
}

PixFmt PixelFormatFromFFmpeg(AVPixelFormat format) {
    for (int i = 0; i < PIX_FMT_COUNT; ++i) {
        if (kPixelFormats[i] == format) {
            return static_cast<PixFmt>(i);
        }
    }
    return PIX_FMT_NONE;
}

AVSampleFormat FFmpegSampleFormat(SampleFormats format) {
    if (format < 0 || format >= static_cast<int>(std::size(kSampleFormats))) {
        return AV_SAMPLE_FMT_NONE;
    }
    return kSampleFormats[format];
}

SampleFormats SampleFormatFromFFmpeg(AVSampleFormat format) {
    for (int i = 0; i < static_cast<int>(std::size(kSampleFormats)); ++i) {
        if (kSampleFormats[i] == format) {
            return static_cast<SampleFormats>(i);
        }
    }
    return SAMPLE_FMT_NONE;
}

}  // namespace Conf
}  // namespace Yoruna
