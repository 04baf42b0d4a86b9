#include "Host/Demuxer/FrameWalk.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Host/CoreInt/ByteOrder.h"
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Host {
namespace detail {

namespace {

// Header bytes that every frame size below needs.
const int kHeaderBytes = 9;
// Packets read from the handle's position to find two that agree with their headers.
const int kAnchorPackets = 16;
// Frames of one size in a row after which the walk jumps over frames of that size, and the
// first jump's length in frames (see FindFrameNearEnd).
const int64_t kSteadyFrames = 16;
const int64_t kFirstJump = 64;

// MPEG audio (layers I to III, MPEG-1, 2 and 2.5): the frame's size in bytes when `h` is a valid
// header with the version, layer and sample rate of `first`, else 0. Free-format frames (bit rate
// index 0) state no size: 0.
int MpegAudioFrameSize(const uint8_t* h, const uint8_t* first) {
    const uint32_t header = Bytes::ReadBE32(h);
    // Sync, version, layer and sample rate: what decides the samples per frame and their rate.
    const uint32_t timing = 0xffe00000u | (3u << 19) | (3u << 17) | (3u << 10);
    if ((header & timing) != (Bytes::ReadBE32(first) & timing) ||
        (header & 0xffe00000u) != 0xffe00000u) {
        return 0;
    }
    const int version = (header >> 19) & 3;      // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layer = 4 - ((header >> 17) & 3);  // 4: reserved
    const int bitrateIndex = (header >> 12) & 15;
    const int rateIndex = (header >> 10) & 3;
    const int padding = (header >> 9) & 1;
    if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
        return 0;
    }
    static const int kRates[3] = {44100, 48000, 32000};
    static const int kKbits[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    const bool lowRate = version != 3;
    const int rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int kbits = kKbits[lowRate ? 1 : 0][layer - 1][bitrateIndex];
    switch (layer) {
        case 1:
            return (12000 * kbits / rate + padding) * 4;
        case 2:
            return 144000 * kbits / rate + padding;
        default:
            return (lowRate ? 72000 : 144000) * kbits / rate + padding;
    }
}

// AC-3 (bit stream ids up to 8, 1536 samples per frame): the size when `h` is a valid header with
// the sample rate of `first`, else 0. E-AC-3 and the reduced-rate ids say no.
int Ac3FrameSize(const uint8_t* h, const uint8_t* first) {
    if (Bytes::ReadBE16(h) != 0x0b77) {
        return 0;
    }
    const int rateCode = h[4] >> 6;
    const int sizeCode = h[4] & 63;
    const int bsid = h[5] >> 3;
    if (rateCode == 3 || rateCode != first[4] >> 6 || sizeCode > 37 || bsid > 8) {
        return 0;
    }
    static const int kKbits[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
    const int kbits = kKbits[sizeCode >> 1];
    // 16-bit words per frame at 48, 44.1 and 32 kHz; 44.1 kHz pads odd size codes by a word.
    switch (rateCode) {
        case 0:
            return kbits * 4;
        case 1:
            return (kbits * 1000 * 1536 / (16 * 44100) + (sizeCode & 1)) * 2;
        default:
            return kbits * 6;
    }
}

// E-AC-3: the size when `h` is a valid header of an independent frame of substream 0 with the
// sample rate and blocks per frame (samples per frame) of `first`, else 0. Other substreams
// (dependent frames, further programs) say no: libavformat joins them into the packets.
int Eac3FrameSize(const uint8_t* h, const uint8_t* first) {
    if (Bytes::ReadBE16(h) != 0x0b77) {
        return 0;
    }
    const int streamType = h[2] >> 6;
    const int substream = (h[2] >> 3) & 7;
    const int words = ((h[2] & 7) << 8 | h[3]) + 1;
    const int bsid = h[5] >> 3;
    // The sample rate code, and the blocks code or (rate code 3) the reduced rate code.
    const int timing = h[4] >> 4;
    if ((streamType != 0 && streamType != 2) || substream != 0 || bsid <= 10 || bsid > 16 ||
        timing != first[4] >> 4 || timing == 15) {
        return 0;
    }
    return words * 2;
}

// DTS core frames in the 16-bit big-endian form: the size when `h` is a valid header with the
// sample rate and sample blocks per frame of `first`, else 0.
int DtsFrameSize(const uint8_t* h, const uint8_t* first) {
    if (Bytes::ReadBE32(h) != 0x7ffe8001u) {
        return 0;
    }
    const int blocks = (h[4] & 1) << 6 | h[5] >> 2;
    const int size = ((h[5] & 3) << 12 | h[6] << 4 | h[7] >> 4) + 1;
    const int rate = (h[8] >> 2) & 15;
    const int firstBlocks = (first[4] & 1) << 6 | first[5] >> 2;
    const int firstRate = (first[8] >> 2) & 15;
    // Fewer than 6 blocks and frames under 96 bytes are not valid.
    if (blocks < 5 || size < 96 || blocks != firstBlocks || rate != firstRate) {
        return 0;
    }
    return size;
}

// ADTS AAC: the frame length when `h` is a valid header with the sample rate and raw block count
// (samples per frame) of `first`, else 0.
int AdtsFrameSize(const uint8_t* h, const uint8_t* first) {
    if ((Bytes::ReadBE16(h) >> 4) != 0xfff) {
        return 0;
    }
    const int rateIndex = (h[2] >> 2) & 15;
    const int blocks = h[6] & 3;
    const int length = static_cast<int>((Bytes::ReadBE32(h + 3) >> 13) & 0x1fff);
    if (rateIndex > 12 || rateIndex != ((first[2] >> 2) & 15) || blocks != (first[6] & 3) ||
        length < kHeaderBytes) {
        return 0;
    }
    return length;
}

struct FrameFormat {
    const char* name;  // libavformat's input format
    int (*frameSize)(const uint8_t* header, const uint8_t* first);
};

const FrameFormat kFormats[] = {
    {"mp3", &MpegAudioFrameSize}, {"ac3", &Ac3FrameSize}, {"aac", &AdtsFrameSize},
    {"eac3", &Eac3FrameSize},     {"dts", &DtsFrameSize},
};

struct Packet {
    int64_t pos = -1;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t duration = 0;
    int size = 0;
    uint8_t header[kHeaderBytes] = {};
};

bool Interrupted(const AVFormatContext* context) {
    const AVIOInterruptCB& cb = context->interrupt_callback;
    return cb.callback != nullptr && cb.callback(cb.opaque) != 0;
}

}  // namespace

FramePosition FindFrameNearEnd(AVFormatContext* context, int back) {
    FramePosition none;
    const FrameFormat* format = nullptr;
    for (const FrameFormat& f : kFormats) {
        if (std::strcmp(context->iformat->name, f.name) == 0) {
            format = &f;
        }
    }
    AVIOContext* pb = context->pb;
    const int64_t size = pb != nullptr ? avio_size(pb) : -1;
    if (format == nullptr || size <= 0 || back < 2) {
        return none;
    }
    // The one audio stream (an MP3 may carry cover art beside it).
    int stream = -1;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (stream >= 0) {
                return none;
            }
            stream = static_cast<int>(i);
        }
    }
    if (stream < 0) {
        return none;
    }

    // Two consecutive packets that are whole frames, back to back, the second timed one duration
    // after the first: the packets are the frames that the headers state.
    Proc::SafeAVPacket packet(av_packet_alloc());
    if (!packet) {
        return none;
    }
    Packet first, second;
    bool anchored = false;
    for (int read = 0; read < kAnchorPackets && !anchored; ++read) {
        if (av_read_frame(context, packet.get()) < 0) {
            return none;
        }
        if (packet->stream_index == stream) {
            first = second;
            second.pos = packet->pos;
            second.pts = packet->pts;
            second.duration = packet->duration;
            second.size = packet->size;
            std::memset(second.header, 0, sizeof second.header);
            std::memcpy(second.header, packet->data,
                        std::min<size_t>(sizeof second.header, static_cast<size_t>(packet->size)));
            anchored = first.pos >= 0 && first.pts != AV_NOPTS_VALUE && first.duration > 0 &&
                       first.size >= kHeaderBytes && second.size >= kHeaderBytes &&
                       second.pos == first.pos + first.size &&
                       second.pts == first.pts + first.duration &&
                       second.duration == first.duration &&
                       format->frameSize(first.header, first.header) == first.size &&
                       format->frameSize(second.header, first.header) == second.size;
        }
        av_packet_unref(packet.get());
    }
    if (!anchored) {
        return none;
    }

    // The starts of the last `back` complete frames; frame 0 is `first`.
    std::vector<int64_t> starts(static_cast<size_t>(back), -1);
    starts[0] = first.pos;
    starts[1 % back] = second.pos;
    int64_t frames = 2;
    int64_t pos = second.pos + second.size;
    // The size of the frame `pos` follows, the frames of that size in a row before it, and how
    // many frames the next jump goes over.
    int64_t steadySize = second.size;
    int64_t steady = second.size == first.size ? 2 : 1;
    int64_t jump = kFirstJump;
    const auto frameAt = [&](int64_t at) {
        uint8_t header[kHeaderBytes];
        if (avio_seek(pb, at, SEEK_SET) != at ||
            avio_read(pb, header, kHeaderBytes) != kHeaderBytes) {
            return 0;
        }
        const int frameSize = format->frameSize(header, first.header);
        return frameSize >= kHeaderBytes && at + frameSize <= size ? frameSize : 0;
    };
    while (pos + kHeaderBytes <= size && !Interrupted(context)) {
        // At a constant bit rate every frame has one size, and stepping over each would read
        // the whole input (libavformat's buffer holds many frames): the walk jumps to the frame
        // that ends `jump` frames of that size on, where a header of that size confirms them,
        // doubling the jump after each one that holds and halving it after each one that does
        // not, down to stepping again (over a frame of another size, near the end).
        if (steady >= kSteadyFrames) {
            const int64_t room = (size - pos) / steadySize;
            while (jump > 1 && jump > room) {
                jump /= 2;
            }
            if (jump > 1 && frameAt(pos + (jump - 1) * steadySize) == steadySize) {
                for (int64_t k = std::max<int64_t>(0, jump - back); k < jump; ++k) {
                    starts[(frames + k) % back] = pos + k * steadySize;
                }
                frames += jump;
                pos += jump * steadySize;
                jump *= 2;
                continue;
            }
            jump /= 2;
            if (jump <= 1) {
                steady = 0;
                jump = kFirstJump;
            }
            continue;
        }
        const int frameSize = frameAt(pos);
        if (frameSize == 0) {
            break;
        }
        steady = frameSize == steadySize ? steady + 1 : 1;
        steadySize = frameSize;
        starts[frames % back] = pos;
        ++frames;
        pos += frameSize;
    }
    const int64_t chosen = std::max<int64_t>(0, frames - back);
    FramePosition found;
    found.stream = stream;
    found.pos = starts[chosen % back];
    found.pts = first.pts + chosen * first.duration;
    return found;
}

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
