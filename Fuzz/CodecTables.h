// The codecs of the packet fuzz targets, per medium: the first byte of an input picks one (modulo
// the table's size), and the seed maker writes the index of its stream's codec.
#pragma once

#include <cstddef>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "Host/CoreInt/Types.h"

namespace Yoruna {
namespace Fuzz {

struct CodecTable {
    const AVCodecID* codecs;
    size_t count;
};

inline CodecTable CodecsOf(MediaType mediaType) {
    static const AVCodecID kVideo[] = {AV_CODEC_ID_H264,  AV_CODEC_ID_HEVC,  AV_CODEC_ID_MPEG2VIDEO,
                                       AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG, AV_CODEC_ID_PNG,
                                       AV_CODEC_ID_VP9,   AV_CODEC_ID_AV1};
    static const AVCodecID kAudio[] = {AV_CODEC_ID_AAC,      AV_CODEC_ID_MP3,    AV_CODEC_ID_FLAC,
                                       AV_CODEC_ID_OPUS,     AV_CODEC_ID_VORBIS, AV_CODEC_ID_AC3,
                                       AV_CODEC_ID_PCM_S16LE};
    static const AVCodecID kSubtitle[] = {AV_CODEC_ID_SUBRIP,           AV_CODEC_ID_ASS,
                                          AV_CODEC_ID_WEBVTT,           AV_CODEC_ID_MOV_TEXT,
                                          AV_CODEC_ID_DVD_SUBTITLE,     AV_CODEC_ID_DVB_SUBTITLE,
                                          AV_CODEC_ID_HDMV_PGS_SUBTITLE};
    switch (mediaType) {
        case MEDIA_TYPE_VIDEO:
            return {kVideo, sizeof(kVideo) / sizeof(kVideo[0])};
        case MEDIA_TYPE_AUDIO:
            return {kAudio, sizeof(kAudio) / sizeof(kAudio[0])};
        default:
            return {kSubtitle, sizeof(kSubtitle) / sizeof(kSubtitle[0])};
    }
}

}  // namespace Fuzz
}  // namespace Yoruna
