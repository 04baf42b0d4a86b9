// The times that the packets of a raw video elementary stream have when the input is read from
// its start, for the packets read after a seek.
//
// libavformat counts such a stream's packet times from the durations its parser finds (a picture
// that repeats a field lasts three fields: MPEG-2 film with soft pulldown alternates 50 ms and
// 33 ms pictures). After a seek it counts again from where it landed, from the time its own
// reading noted there and with a first step left over from the packet it read before the seek.
// Where the durations alternate, every picture after a seek then lies a field before or after
// the same picture of a reading from the start, which is where the ffmpeg command and a full
// decode place it. CountedTimes reads the input once more on a handle of its own, from the start
// and never seeking, and notes each key packet's time and the time of the packet after it. A
// landing on a noted key packet takes those two times, and every later packet of its stream moves
// by as much as the one after the key: from there on libavformat's steps are those of a reading
// from the start.
//
// Ownership: its own reader (of the demuxer's InputSource, or the path) and format context,
// opened at the first Cover. Threading: none of its own; the demuxer calls it under its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Proc/FFWrapper/SafeTypes.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace Yoruna {
namespace Host {

class InputSource;

namespace detail {

class CountedTimes {
  public:
    // Null unless `input` is a raw video elementary stream whose times libavformat counts, in
    // an input that can be read again (not a pipe).
    static std::unique_ptr<CountedTimes> Create(const std::string& path, const InputSource* source,
                                                const AVFormatContext* input);

    // Reads on until the key packets up to `until` (microseconds, as av_seek_frame takes them)
    // are noted, or the input ends or fails.
    void Cover(int64_t until);
    // The first handle was moved: its next packet of each stream may be a noted key packet.
    void Landed();
    // Gives a packet just read on the first handle (libavformat's own times and position) the
    // times of a reading from the start.
    void Correct(AVPacket* packet);
    // The bytes of the packets read so far.
    unsigned long long BytesRead() const { return m_bytes; }

  private:
    CountedTimes(const std::string& path, const InputSource* source, const AVInputFormat* format);
    bool Open();

    struct Key {
        int64_t dts = AV_NOPTS_VALUE;
        int64_t nextPos = -1;  // the packet after it in its stream
        int64_t nextDts = AV_NOPTS_VALUE;
    };
    // Per stream of the first handle, after a seek.
    enum class Step { None, Landing, Next, Shift };
    struct Stream {
        std::map<int64_t, Key> keys;  // by position
        int64_t open = -1;            // a key packet whose next packet is still to come
        Step step = Step::None;
        int64_t nextPos = -1;
        int64_t nextDts = AV_NOPTS_VALUE;
        int64_t shift = 0;
    };

    const std::string m_path;
    const InputSource* m_source;
    const AVInputFormat* m_format;
    // Declared in this order so that the format context closes before its reader is freed.
    Proc::SafeAVIOContext m_reader;
    Proc::SafeAVFormatContext m_context;
    Proc::SafeAVPacket m_packet;
    bool m_opened = false;
    bool m_ended = false;
    int64_t m_covered = AV_NOPTS_VALUE;  // microseconds
    unsigned long long m_bytes = 0;
    std::vector<Stream> m_streams;
};

}  // namespace detail
}  // namespace Host
}  // namespace Yoruna
