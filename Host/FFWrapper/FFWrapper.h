// The host's FFmpeg support library: conversions between FFmpeg's and the host's formats, picture
// helpers, FIFO writing, time conversion, and the codec context the demuxer attaches to a stream.
// All functions are safe to call from any thread.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "Host/ConfInt/SampleInfo.h"

namespace Yoruna {
namespace Proc {

// The host format with the same layout, PIX_FMT_NONE for formats the host has not.
YORUNA_API Conf::PixFmt PixelFormatYorunaFromFFMPEGSafe(AVPixelFormat format);
// The FFmpeg format whose layout host pictures of `format` have; AV_PIX_FMT_NONE for none.
YORUNA_API AVPixelFormat PixelFormatFFMPEGFromYoruna(Conf::PixFmt format);

YORUNA_API Conf::SampleFormats SampleFormatYorunaFromFFMPEG(AVSampleFormat format);
YORUNA_API AVSampleFormat SampleFormatFFMPEGFromYoruna(Conf::SampleFormats format);
YORUNA_API Conf::ChannelLayout ChannelLayoutYorunaFromFFMPEG(unsigned long long mask);

}  // namespace Proc
}  // namespace Yoruna

// The member of `list` that loses least when `source` is converted to it, or AV_PIX_FMT_NONE.
// `loss`, when given, receives the loss flags of the choice.
YORUNA_API AVPixelFormat FindBestPixelFormatOfList(const std::vector<AVPixelFormat>& list,
                                                   AVPixelFormat source, int hasAlpha, int* loss);

// The stream's pixel aspect ratio (of the stream, else of its codec parameters, else 1/1), reduced.
YORUNA_API void GetStreamAspect(const AVStream* stream, long long& num, long long& den);

// Copies `source` (rows stored bottom-up: linesize[0] < 0) into `destination` (same format and
// size, positive line sizes), top row first.
YORUNA_API void AVFrame_Flip(AVFrame* destination, const AVFrame* source);

// Appends exactly `size` bytes, growing the FIFO when they do not fit. Returns `size`, or a
// negative AVERROR when memory runs out.
YORUNA_API int FIFO_write(AVFifo* fifo, void* data, int size);

// A microsecond time in units of `timeBase`, rounded to nearest; AV_NOPTS_VALUE stays.
YORUNA_API long long global_to_stream(long long time, const AVRational& timeBase);

// The little-endian PCM codec of `format`'s interleaved form (pcm_f32le for fltp and flt), or
// AV_CODEC_ID_NONE.
YORUNA_API AVCodecID InterleavedPcmCodec(AVSampleFormat format);
// Appends the samples of the audio frame, channels interleaved in its format's packed form, to
// `out`. false (nothing appended) for a frame without a usable format, channel count or planes.
YORUNA_API bool AppendInterleavedSamples(const AVFrame* frame, std::string& out);

// The codec context that the host's demuxer attached to stream `index` of `context`, or null.
YORUNA_API AVCodecContext* StreamCodecContext(const AVFormatContext* context, unsigned index);
// Used by the demuxer: attaches (or with null detaches) the context of one stream; the caller
// keeps ownership.
YORUNA_API void AttachStreamCodecContext(const AVFormatContext* context, unsigned index,
                                         AVCodecContext* codec);
YORUNA_API void DetachStreamCodecContexts(const AVFormatContext* context);
