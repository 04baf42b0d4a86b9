// The byte format of the packet fuzz targets: one elementary stream with its description and its
// packets, plus the calls that the host makes on the decoded stream between reads. The fuzz
// targets parse it (Parse never fails: missing bytes read as zero, so every input is a script);
// the seed maker writes it from real media (Write), so that the corpus starts from packets that
// the codecs accept.
//
// Layout, integers little-endian:
//   u8  codec          index into the medium's codec table (modulo its size)
//   u8  timeBase       index into kTimeBases (modulo its size): the stream's time base
//   i64 duration       the stream's duration in microseconds (AV_NOPTS_VALUE: unknown)
//   i32 a, b, c, d     per medium: video width, height; audio sample rate, channels,
//                      block align, bits per coded sample; subtitles DVB frame width and height,
//                      codec width and height
//   u8  flags          video: bit 0 a still image; subtitles: bit 0 a charset (ISO-8859-1)
//   u16 extradataSize, then the extradata
//   records up to the end, each starting with a u8 kind:
//     0-3 a packet: u8 packetFlags, the time (i64 absolute with kAbsoluteTime, else an i32 step
//         from the previous packet's time), with kDecodeTime an i64 decode time (else the time),
//         u32 duration, u16 size, the payload. The host reads the next item after each packet.
//     4   a seek: i64 target in microseconds
//     5   ReleaseInternalData
//     6   GetPosition (reads one item ahead)
//     7   GetStatistic
// Threading: plain data, none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "Host/CoreInt/Types.h"

namespace Yoruna {
namespace Fuzz {

extern const AVRational kTimeBases[];
extern const size_t kTimeBaseCount;

struct ScriptPacket {
    std::vector<uint8_t> data;
    avTime time = 0;
    avTime decodeTime = 0;
    avTime duration = 0;
    bool key = false;
};

enum ScriptOp { kRead, kSeek, kRelease, kPosition, kStatistic };

struct ScriptStep {
    ScriptOp op = kRead;
    avTime target = 0;  // of a seek
};

struct Script {
    uint8_t codec = 0;
    AVRational timeBase = {1, 1000000};
    avTime duration = 0;
    int32_t a = 0, b = 0, c = 0, d = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> extradata;
    std::vector<ScriptPacket> packets;  // what the parent hands out, in order
    std::vector<ScriptStep> steps;      // what the host does, in order
};

// Packet flags of the format.
enum : uint8_t {
    kKeyFrame = 1,
    kNoTime = 2,
    kAbsoluteTime = 4,
    kDecodeTime = 8,
};

Script Parse(const uint8_t* data, size_t size);

// Appends the script's header, its packets (each followed by the read it causes) and its other
// steps in the order of `steps`; packets are written with absolute times and decode times.
std::string Write(const Script& script);

}  // namespace Fuzz
}  // namespace Yoruna
