// The codec description of one input stream, as the decoders find it: the keys of its medium
// (size, still-image flag and display rotation, sample description, DVB frame and subtitle
// charset), the codec name, the lossless flag and the run-time properties that lead a decoder
// to the stream's AVFormatContext and index.
//
// Built once per stream when the input opens; the description holds the format context as a
// plain pointer, which stays valid because the input outlives every decoder that reads it.
#pragma once

#include "Host/ConfInt/FormatCodec.h"
#include "Host/Demuxer/Demuxer.h"

namespace Yoruna {
namespace Host {
namespace detail {

// The description of stream `index` of `format`; null for a stream that is no video, audio or
// subtitle stream (data, attachments).
intrusive_ptr<Conf::IFormatCodec> MakeStreamDescription(AVFormatContext* format, unsigned index,
                                                        const DemuxerOptions& options);

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
