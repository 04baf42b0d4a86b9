// Writes packet-fuzzer seeds (PacketScript.h) from a real input: the first stream of the medium,
// its description, extradata and packets as the host's demuxer gives them.
//   make_seed video|audio|subtitle INPUT OUTPUT
// writes OUTPUT (every packet, each followed by a read) and OUTPUT-steps (the same with a
// release after the first third, a seek to the middle packet after two thirds, and position and
// statistic queries), so that the corpus reaches the reopen and flush paths from the start.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "Core/Interfaces/Exceptions.h"
#include "Fuzz/CodecTables.h"
#include "Fuzz/PacketScript.h"
#include "Host/Demuxer/Demuxer.h"
#include "Host/FFWrapper/FFWrapper.h"

using namespace Yoruna;

namespace {

// At most this many packets: the seeds stay small, and libFuzzer's mutations reach them all.
const size_t kMaxPackets = 64;

long long Integer(const Conf::IFormatCodec& format, const std::string& key) {
    return format.m_properties.ChildExists(key) ? format.m_properties[key].GetInt64() : 0;
}

bool Save(const std::string& path, const Fuzz::Script& script) {
    std::ofstream out(path, std::ios::binary);
    out << Fuzz::Write(script);
    return static_cast<bool>(out);
}

int Run(const std::string& medium, const std::string& input, const std::string& output) {
    const MediaType mediaType = medium == "video"   ? MEDIA_TYPE_VIDEO
                                : medium == "audio" ? MEDIA_TYPE_AUDIO
                                                    : MEDIA_TYPE_SUBTITLE;
    const intrusive_ptr<Host::Demuxer> demuxer = Host::Demuxer::Open(input);
    for (unsigned i = 0; i < demuxer->GetStreamCount(); ++i) {
        const intrusive_ptr<Proc::IStreamRaw> raw = demuxer->GetStream(i);
        const MediaType type = raw ? raw->GetMediaType() : MEDIA_TYPE_UNKNOWN;
        const bool subtitle = type == MEDIA_TYPE_SUBTITLE || type == MEDIA_TYPE_TEXT_SUBTITLE;
        if (!raw || (type != mediaType && !(subtitle && mediaType == MEDIA_TYPE_SUBTITLE))) {
            continue;
        }
        const AVCodecContext* codec = StreamCodecContext(demuxer->GetFormatContext(), i);
        const Fuzz::CodecTable table = Fuzz::CodecsOf(mediaType);
        Fuzz::Script script;
        script.codec = 0xff;
        for (size_t c = 0; c < table.count; ++c) {
            if (table.codecs[c] == codec->codec_id) {
                script.codec = static_cast<uint8_t>(c);
            }
        }
        if (script.codec == 0xff) {
            std::cerr << input << ": codec " << avcodec_get_name(codec->codec_id)
                      << " is not in the table\n";
            return 1;
        }
        script.timeBase = codec->pkt_timebase;
        script.duration = raw->GetDuration();
        const intrusive_ptr<const Conf::IFormatCodec> format = raw->GetFormatCodecBase();
        switch (mediaType) {
            case MEDIA_TYPE_VIDEO:
                script.a = codec->width;
                script.b = codec->height;
                script.flags =
                    format->m_properties[Conf::IFormatCodecVideo::TAG_IMAGE_FLAG].GetBool() ? 1 : 0;
                break;
            case MEDIA_TYPE_AUDIO:
                script.a = codec->sample_rate;
                script.b = codec->ch_layout.nb_channels;
                script.c = codec->block_align;
                script.d = codec->bits_per_coded_sample;
                break;
            default:
                script.a = static_cast<int32_t>(
                    Integer(*format, Conf::IFormatCodecSubtitle::TAG_DVB_WIDTH));
                script.b = static_cast<int32_t>(
                    Integer(*format, Conf::IFormatCodecSubtitle::TAG_DVB_HEIGHT));
                script.c = codec->width;
                script.d = codec->height;
                break;
        }
        if (codec->extradata_size > 0) {
            script.extradata.assign(codec->extradata, codec->extradata + codec->extradata_size);
        }
        while (script.packets.size() < kMaxPackets) {
            const intrusive_ptr<IDataPacket> packet = raw->Read();
            if (!packet) {
                break;
            }
            Fuzz::ScriptPacket p;
            const AVPacket* av = packet->GetAVPacket();
            p.data.assign(av->data, av->data + av->size);
            p.time = packet->GetTime();
            p.decodeTime = packet->GetDecodeTime();
            p.duration = packet->GetDuration();
            p.key = packet->IsKeyFrame();
            script.packets.push_back(std::move(p));
            script.steps.push_back(Fuzz::ScriptStep());
        }
        if (!Save(output, script)) {
            return 1;
        }
        // The same packets with the host's other calls on the way.
        const size_t count = script.steps.size();
        Fuzz::ScriptStep seek;
        seek.op = Fuzz::kSeek;
        seek.target = count > 0 ? script.packets[count / 2].time : 0;
        script.steps.insert(script.steps.begin() + static_cast<long>(2 * count / 3), seek);
        Fuzz::ScriptStep position;
        position.op = Fuzz::kPosition;
        script.steps.insert(script.steps.begin() + static_cast<long>(count / 2), position);
        Fuzz::ScriptStep release;
        release.op = Fuzz::kRelease;
        script.steps.insert(script.steps.begin() + static_cast<long>(count / 3), release);
        Fuzz::ScriptStep statistic;
        statistic.op = Fuzz::kStatistic;
        script.steps.push_back(statistic);
        return Save(output + "-steps", script) ? 0 : 1;
    }
    std::cerr << input << ": no " << medium << " stream\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    if (argc != 4) {
        std::cerr << "usage: make_seed video|audio|subtitle INPUT OUTPUT\n";
        return 2;
    }
    try {
        return Run(argv[1], argv[2], argv[3]);
    } catch (const boost::exception& e) {
        std::cerr << argv[2] << ": cannot be read\n";
        return 1;
    }
}
