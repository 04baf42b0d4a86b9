// The subtitle events of an input as the ffmpeg command decodes them, for comparing with the
// tool's `--subs-out events.jsonl` (scripts/subsurvey.py):
//
//   subtitle_reference INPUT [STREAM [CHARSET]]
//
// STREAM counts the input's subtitle streams from 0 (default 0); CHARSET is libavcodec's
// `sub_charenc` (as `ffmpeg -sub_charenc`). The program decodes that stream with libavformat and
// libavcodec alone, one avcodec_decode_subtitle2 call per packet as ffmpeg does (and one empty
// packet at the end for a codec that holds events back), on ffmpeg's timeline (packet times moved
// by the input's start time), and prints every event the decoder gives, in the tool's JSON form.
// Nothing of the plug-in runs: no display time is fixed, no palette adapted, no bitmap rescaled.
// Exit status 0 done, 1 the input or its decoder cannot be opened.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Host/MediaTypes/DataFF.h"
#include "Proc/FFWrapper/SafeTypes.h"
#include "Tools/yoruna-decode/OutputSubtitles.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

using namespace Yoruna;

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "subtitle_reference: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        return Fail("usage: subtitle_reference INPUT [STREAM [CHARSET]]");
    }
    const int wanted = argc > 2 ? std::atoi(argv[2]) : 0;
    av_log_set_level(AV_LOG_ERROR);

    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, argv[1], nullptr, nullptr) < 0) {
        return Fail("cannot open the input");
    }
    Proc::SafeAVFormatContext format(opened);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        return Fail("cannot read the input's streams");
    }
    int index = -1;
    for (unsigned i = 0, seen = 0; i < format->nb_streams && index < 0; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE &&
            static_cast<int>(seen++) == wanted) {
            index = static_cast<int>(i);
        }
    }
    if (index < 0) {
        return Fail("no such subtitle stream");
    }
    const AVStream* stream = format->streams[index];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    Proc::SafeAVCodecContext codec(decoder != nullptr ? avcodec_alloc_context3(decoder) : nullptr);
    if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) {
        return Fail("no decoder for the stream");
    }
    codec->pkt_timebase = stream->time_base;
    AVDictionary* options = nullptr;
    if (argc > 3) {
        av_dict_set(&options, "sub_charenc", argv[3], 0);
    }
    const int openResult = avcodec_open2(codec.get(), decoder, &options);
    Proc::SafeAVDictionary unused(options);
    if (openResult < 0) {
        return Fail("cannot open the decoder");
    }

    // ffmpeg moves every packet time by the input's start time, as the host does.
    const int64_t offset = format->start_time != AV_NOPTS_VALUE
                               ? av_rescale_q(format->start_time, AV_TIME_BASE_Q, stream->time_base)
                               : 0;
    Tools::SubtitleJsonWriter writer(stdout);
    Proc::SafeAVPacket packet(av_packet_alloc());
    while (packet && av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            if (packet->pts != AV_NOPTS_VALUE) {
                packet->pts -= offset;
            }
            if (packet->dts != AV_NOPTS_VALUE) {
                packet->dts -= offset;
            }
            AVSubtitle subtitle{};
            int got = 0;
            if (avcodec_decode_subtitle2(codec.get(), &subtitle, &got, packet.get()) >= 0 && got) {
                // The host's event takes the subtitle over: pts + start_display_time, and the
                // display times' difference as the duration.
                intrusive_ptr<IDataSubtitle> event = DataSubtitleFF::Create(subtitle);
                writer.Write(*event);
            }
        }
        av_packet_unref(packet.get());
    }
    // At the end ffmpeg drains a codec that holds events back (closed captions) once.
    if (packet && (decoder->capabilities & AV_CODEC_CAP_DELAY) != 0) {
        AVSubtitle subtitle{};
        int got = 0;
        if (avcodec_decode_subtitle2(codec.get(), &subtitle, &got, packet.get()) >= 0 && got) {
            writer.Write(*DataSubtitleFF::Create(subtitle));
        }
    }
    return 0;
}
