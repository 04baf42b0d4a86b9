// The one table between the host's pixel and sample formats and FFmpeg's formats of the same
// names, shared by the host libraries (data objects, FFmpeg wrapper). Pure functions; safe from
// any thread.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "Host/ConfInt/SampleInfo.h"

namespace Yoruna {
namespace Conf {

// AV_PIX_FMT_NONE for PIX_FMT_NONE and values outside the enumeration.
YORUNA_API AVPixelFormat FFmpegPixelFormat(PixFmt format);
// PIX_FMT_NONE for FFmpeg formats that the host has not.
YORUNA_API PixFmt PixelFormatFromFFmpeg(AVPixelFormat format);

// AV_SAMPLE_FMT_NONE for SAMPLE_FMT_NONE and values outside the enumeration.
YORUNA_API AVSampleFormat FFmpegSampleFormat(SampleFormats format);
// SAMPLE_FMT_NONE for FFmpeg formats that the host has not.
YORUNA_API SampleFormats SampleFormatFromFFmpeg(AVSampleFormat format);

}  // namespace Conf
}  // namespace Yoruna
