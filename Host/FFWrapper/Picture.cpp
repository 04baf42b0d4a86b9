// Picture helpers: best output format, stream aspect and the copy of bottom-up pictures.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Host/FFWrapper/FFWrapper.h"

AVPixelFormat FindBestPixelFormatOfList(const std::vector<AVPixelFormat>& list,
                                        AVPixelFormat source, int hasAlpha, int* loss) {
    // libavcodec leaves its loss result unset for an empty list, so keep the caller's value.
    std::vector<AVPixelFormat> terminated;
    terminated.reserve(list.size() + 1);
    for (AVPixelFormat format : list) {
        // A member equal to the terminator would cut the list short.
        if (format != AV_PIX_FMT_NONE) {
            terminated.push_back(format);
        }
    }
    if (terminated.empty()) {
        return AV_PIX_FMT_NONE;
    }
    terminated.push_back(AV_PIX_FMT_NONE);
    return avcodec_find_best_pix_fmt_of_list(terminated.data(), source, hasAlpha, loss);
}

void GetStreamAspect(const AVStream* stream, long long& num, long long& den) {
    AVRational aspect = {1, 1};
    if (stream) {
        if (stream->sample_aspect_ratio.num > 0 && stream->sample_aspect_ratio.den > 0) {
            aspect = stream->sample_aspect_ratio;
        } else if (stream->codecpar && stream->codecpar->sample_aspect_ratio.num > 0 &&
                   stream->codecpar->sample_aspect_ratio.den > 0) {
            aspect = stream->codecpar->sample_aspect_ratio;
        }
    }
    int reducedNum = 1;
    int reducedDen = 1;
    av_reduce(&reducedNum, &reducedDen, aspect.num, aspect.den, INT_MAX);
    num = reducedNum;
    den = reducedDen;
}

void AVFrame_Flip(AVFrame* destination, const AVFrame* source) {
    if (!destination || !source || destination->format != source->format) {
        return;
    }
    const AVPixelFormat format = static_cast<AVPixelFormat>(source->format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (!descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
        return;
    }
    // Never write or read beyond either picture, whatever sizes the frames claim.
    const int width = std::min(source->width, destination->width);
    const int height = std::min(source->height, destination->height);
    if (width <= 0 || height <= 0) {
        return;
    }
    int byteWidths[4] = {0, 0, 0, 0};
    if (av_image_fill_linesizes(byteWidths, format, width) < 0) {
        return;
    }
    // A negative line size with data[] at the top row walks the rows upwards in memory, so a
    // row-by-row copy in picture order turns the picture the right way up.
    const int planes =
        (descriptor->flags & AV_PIX_FMT_FLAG_PAL) ? 1 : av_pix_fmt_count_planes(format);
    for (int plane = 0; plane < planes && plane < 4; ++plane) {
        uint8_t* dst = destination->data[plane];
        const uint8_t* src = source->data[plane];
        const int bytes = byteWidths[plane];
        if (!dst || !src || bytes <= 0 || destination->linesize[plane] < bytes ||
            std::llabs(static_cast<long long>(source->linesize[plane])) < bytes) {
            continue;
        }
        const bool chroma = plane == 1 || plane == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h) : height;
        av_image_copy_plane(dst, destination->linesize[plane], src, source->linesize[plane], bytes,
                            rows);
    }
    if ((descriptor->flags & AV_PIX_FMT_FLAG_PAL) && destination->data[1] && source->data[1]) {
        memcpy(destination->data[1], source->data[1], 4 * 256);
    }
}
