// The bare libavcodec decoding loop that the benchmark measures the plug-in against: what a user
// of libavcodec writes to get the pictures of a file, with nothing of the plug-in or the host.
#pragma once

#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Bench {

// Decodes every frame of the input's best stream of `type` (pictures by default); `onFrame` sees
// each one. Video decodes with threads=auto, as the plug-in does; audio with libavcodec's default
// of one thread. The number of frames, or -1 when the input cannot be decoded.
inline long BareLoop(const std::string& path, const std::function<void(const AVFrame&)>& onFrame,
                     AVMediaType type = AVMEDIA_TYPE_VIDEO) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        return -1;
    }
    Proc::SafeAVFormatContext input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        return -1;
    }
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input.get(), type, -1, -1, &codec, 0);
    if (index < 0) {
        return -1;
    }
    Proc::SafeAVCodecContext ctx(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(ctx.get(), input->streams[index]->codecpar);
    ctx->pkt_timebase = input->streams[index]->time_base;
    AVDictionary* options = nullptr;
    if (type == AVMEDIA_TYPE_VIDEO) {
        av_dict_set(&options, "threads", "auto", 0);
    }
    const int opened = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return -1;
    }
    Proc::SafeAVPacket packet(av_packet_alloc());
    Proc::SafeAVFrame frame(av_frame_alloc());
    long frames = 0;
    auto receive = [&]() {
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            onFrame(*frame);
            av_frame_unref(frame.get());
            ++frames;
        }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(ctx.get(), packet.get());
            receive();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    return frames;
}

}  // namespace Bench
}  // namespace Yoruna
