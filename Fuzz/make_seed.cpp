// Writes fuzzer seeds. From a real input, packet-fuzzer seeds (PacketScript.h): the first stream
// of the medium, its description, extradata and packets as the host's demuxer gives them.
//   make_seed video|audio|subtitle INPUT OUTPUT
// writes OUTPUT (every packet, each followed by a read) and OUTPUT-steps (the same with a
// release after the first third, a seek to the middle packet after two thirds, and position and
// statistic queries), so that the corpus reaches the reopen and flush paths from the start.
//   make_seed bitmap - OUTPUT
// writes subtitle_bitmap_fuzzer seeds (see its layout): OUTPUT-dvd, a four-colour rectangle in
// 720 x 576; OUTPUT-dvb, a 16-colour and a 4-colour rectangle for 1920 x 1080.

#include <algorithm>
#include <cstdint>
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

bool Save(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

bool Save(const std::string& path, const Fuzz::Script& script) {
    return Save(path, Fuzz::Write(script));
}

template <class T>
void Put(std::string& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
    }
}

// One rectangle of the bitmap layout: stripes of the colour indices, a grey ramp palette.
void PutRect(std::string& out, int x, int y, int w, int h, int colours) {
    Put<int32_t>(out, x);
    Put<int32_t>(out, y);
    Put<uint16_t>(out, static_cast<uint16_t>(w));
    Put<uint16_t>(out, static_cast<uint16_t>(h));
    Put<int16_t>(out, static_cast<int16_t>(w));
    Put<uint16_t>(out, static_cast<uint16_t>(colours));
    for (int c = 0; c < colours; ++c) {
        const uint8_t level = static_cast<uint8_t>(c * 255 / std::max(colours - 1, 1));
        Put<uint32_t>(out, 0xff000000u | level * 0x010101u);
    }
    for (int row = 0; row < h; ++row) {
        for (int column = 0; column < w; ++column) {
            out.push_back(static_cast<char>((row / 2 + column / 4) % colours));
        }
    }
}

int Bitmaps(const std::string& output) {
    std::string dvd;
    for (int32_t side : {720, 576, 720, 576}) {
        Put<int32_t>(dvd, side);
    }
    Put<uint8_t>(dvd, 1);
    PutRect(dvd, 100, 400, 48, 12, 4);
    std::string dvb;
    for (int32_t side : {720, 576, 1920, 1080}) {
        Put<int32_t>(dvb, side);
    }
    Put<uint8_t>(dvb, 2);
    PutRect(dvb, 40, 500, 64, 10, 16);
    PutRect(dvb, 690, 560, 30, 16, 4);
    return Save(output + "-dvd", dvd) && Save(output + "-dvb", dvb) ? 0 : 1;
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
        std::cerr << "usage: make_seed video|audio|subtitle INPUT OUTPUT | bitmap - OUTPUT\n";
        return 2;
    }
    try {
        if (std::string(argv[1]) == "bitmap") {
            return Bitmaps(argv[3]);
        }
        return Run(argv[1], argv[2], argv[3]);
    } catch (const boost::exception& e) {
        std::cerr << argv[2] << ": cannot be read\n";
        return 1;
    }
}
