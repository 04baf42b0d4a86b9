/*
 * Converts between fuzz input bytes and a Script, in both directions. Parse pulls a fixed header
 * and then records through Reader, whose zero fill lets it run on input of any length; Write emits
 * the same fields through Put. The two must change together, field by field and in the same order,
 * because the bytes carry no field names. Packets and steps are separate lists tied by order: in a
 * parsed script the nth kRead step belongs to the nth packet.
 */
#include "Fuzz/PacketScript.h"

#include <algorithm>
#include <cstring>

#include "Host/CoreInt/TimeMath.h"

namespace Yoruna {
namespace Fuzz {

// The time bases real inputs have: microseconds, MPEG-TS, Matroska, a frame rate, an audio rate.
const AVRational kTimeBases[] = {{1, 1000000},  {1, 90000}, {1, 1000},  {1, 25},
                                 {1001, 30000}, {1, 48000}, {1, 44100}, {1, 1}};
const size_t kTimeBaseCount = sizeof(kTimeBases) / sizeof(kTimeBases[0]);

namespace {

// Reads little-endian integers; past the end every byte is zero.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool AtEnd() const { return m_offset >= m_size; }

    template <class T>
    T Get() {
        // The value is built in 64 bits and its first sizeof(T) bytes are copied out, which are
        // the low ones on a little-endian host. The copy keeps the bit pattern, so ff ff ff ff
        // read as int32_t gives -1.
        uint64_t value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<uint64_t>(Byte()) << (8 * i);
        }
        T result;
        std::memcpy(&result, &value, sizeof(T));
        return result;
    }

    // Returns what is left when count asks for more, without zero fill: a size of 500 with 3 bytes
    // remaining gives 3 bytes. The inner min keeps the subtraction from wrapping below zero.
    std::vector<uint8_t> Bytes(size_t count) {
        const size_t available = std::min(count, m_size - std::min(m_offset, m_size));
        std::vector<uint8_t> bytes(m_data + m_offset, m_data + m_offset + available);
        m_offset += available;
        return bytes;
    }

  private:
    uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

template <class T>
void Put(std::string& out, T value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
}

}  // namespace

Script Parse(const uint8_t* data, size_t size) {
    Reader in(data, size);
    Script script;
    script.codec = in.Get<uint8_t>();
    script.timeBase = kTimeBases[in.Get<uint8_t>() % kTimeBaseCount];
    script.duration = in.Get<int64_t>();
    script.a = in.Get<int32_t>();
    script.b = in.Get<int32_t>();
    script.c = in.Get<int32_t>();
    script.d = in.Get<int32_t>();
    script.flags = in.Get<uint8_t>();
    script.extradata = in.Bytes(in.Get<uint16_t>());

    avTime previous = 0;
    // Each record takes at least its kind byte, so the loop ends after at most as many steps as
    // there are bytes.
    while (!in.AtEnd()) {
        const uint8_t kind = in.Get<uint8_t>() & 7;
        ScriptStep step;
        if (kind <= 3) {
            ScriptPacket packet;
            const uint8_t flags = in.Get<uint8_t>();
            packet.key = (flags & kKeyFrame) != 0;
            if (flags & kAbsoluteTime) {
                packet.time = in.Get<int64_t>();
            } else {
                // Saturates because the steps add up, and an absolute time may already have put
                // previous near the limit.
                packet.time = Time::SaturatingAdd(previous, in.Get<int32_t>());
            }
            // Taken before kNoTime clears the time, so an untimed packet still gets a decode time.
            // With previous at 1000, a step of 500 and kNoTime as the sole flag, decodeTime is
            // 1500, time is AV_NOPTS_VALUE and previous stays 1000.
            packet.decodeTime = (flags & kDecodeTime) ? in.Get<int64_t>() : packet.time;
            if (flags & kNoTime) {
                packet.time = AV_NOPTS_VALUE;
            } else {
                previous = packet.time;
            }
            packet.duration = in.Get<uint32_t>();
            packet.data = in.Bytes(in.Get<uint16_t>());
            script.packets.push_back(std::move(packet));
            step.op = kRead;
        } else if (kind == 4) {
            step.op = kSeek;
            step.target = in.Get<int64_t>();
        } else if (kind == 5) {
            step.op = kRelease;
        } else if (kind == 6) {
            step.op = kPosition;
        } else {
            step.op = kStatistic;
        }
        script.steps.push_back(step);
    }
    return script;
}

std::string Write(const Script& script) {
    std::string out;
    Put<uint8_t>(out, script.codec);
    // Compared by value; a time base that is not in the table goes out as index 0, microseconds.
    uint8_t timeBase = 0;
    for (size_t i = 0; i < kTimeBaseCount; ++i) {
        if (av_cmp_q(kTimeBases[i], script.timeBase) == 0) {
            timeBase = static_cast<uint8_t>(i);
        }
    }
    Put<uint8_t>(out, timeBase);
    Put<int64_t>(out, script.duration);
    Put<int32_t>(out, script.a);
    Put<int32_t>(out, script.b);
    Put<int32_t>(out, script.c);
    Put<int32_t>(out, script.d);
    Put<uint8_t>(out, script.flags);
    const size_t extradata = std::min<size_t>(script.extradata.size(), UINT16_MAX);
    Put<uint16_t>(out, static_cast<uint16_t>(extradata));
    out.append(script.extradata.begin(), script.extradata.begin() + extradata);

    size_t next = 0;
    for (const ScriptStep& step : script.steps) {
        switch (step.op) {
            case kRead: {
                // A read with no packet left writes nothing, as the format has no record for a
                // bare read.
                if (next >= script.packets.size()) {
                    break;
                }
                const ScriptPacket& packet = script.packets[next++];
                Put<uint8_t>(out, 0);
                const bool noTime = packet.time == AV_NOPTS_VALUE;
                // Both times are written in full, so Parse needs no previous packet to restore
                // them. An untimed packet still fills its time field, which Parse reads before it
                // applies kNoTime.
                Put<uint8_t>(out, (packet.key ? kKeyFrame : 0) | (noTime ? kNoTime : 0) |
                                      kAbsoluteTime | kDecodeTime);
                Put<int64_t>(out, packet.time);
                Put<int64_t>(out, packet.decodeTime);
                // Clamped to the unsigned 32-bit field: -5 becomes 0 and 5000000000 becomes
                // 4294967295.
                Put<uint32_t>(out, static_cast<uint32_t>(std::max<avTime>(
                                       0, std::min<avTime>(packet.duration, UINT32_MAX))));
                // A packet beyond the format's size is cut; the seeds are small media.
                const size_t size = std::min<size_t>(packet.data.size(), UINT16_MAX);
                Put<uint16_t>(out, static_cast<uint16_t>(size));
                out.append(packet.data.begin(), packet.data.begin() + size);
                break;
            }
            case kSeek:
                Put<uint8_t>(out, 4);
                Put<int64_t>(out, step.target);
                break;
            case kRelease:
                Put<uint8_t>(out, 5);
                break;
            case kPosition:
                Put<uint8_t>(out, 6);
                break;
            case kStatistic:
                Put<uint8_t>(out, 7);
                break;
        }
    }
    return out;
}

}  // namespace Fuzz
}  // namespace Yoruna
