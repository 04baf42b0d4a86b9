// Writers of the tool's subtitle outputs: SubRip text as `ffmpeg -f srt` writes it, one JSON
// object per event, PNG pictures of bitmap events, and the checksum of an event for framemd5.
//
// Each writer is used by one thread and writes one subtitle stream. The writers read the events
// they are given and keep nothing of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Host/MediaTypes/Data.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Yoruna {
namespace Tools {

// The text of a text or ASS rectangle: its plain text, else its ASS dialogue line (libavcodec's
// text decoders fill only the latter); empty for a bitmap.
std::string RectText(const AVSubtitleRect& rect);

// MD5 (hex) over the event's rectangles in order: each bitmap's w x h index bytes row after row
// (no line padding), each text as RectText gives it. `size` receives the number of bytes hashed.
std::string SubtitleMD5(const AVSubtitle& subtitle, int* size);

// A SubRip file: the text events, numbered from 1, with times on the host's timeline rounded to
// milliseconds. The text is what libavcodec's subrip encoder makes of the event (ASS fields
// stripped, "\N" as a line break, styling as SubRip tags), as ffmpeg does; bitmap events are
// left out.
class SubRipWriter {
  public:
    // `header` is the subtitle decoder's ASS header (AVCodecContext.subtitle_header, may be
    // null), from which the encoder takes the styles. Throws std::runtime_error when libavcodec
    // has no subrip encoder.
    SubRipWriter(FILE* out, const uint8_t* header, int headerSize);
    ~SubRipWriter();
    SubRipWriter(const SubRipWriter&) = delete;
    SubRipWriter& operator=(const SubRipWriter&) = delete;

    // Returns false when writing fails.
    bool Write(const IDataSubtitle& event);

  private:
    FILE* m_out;
    AVCodecContext* m_encoder;
    int m_number;
    std::vector<uint8_t> m_buffer;  // the encoded cue
};

// One JSON object per line and event:
// {"start":µs,"duration":µs,"rects":[{"type":"bitmap|text|ass",...}]}; a bitmap rectangle has
// x, y, w, h, nb_colors, its palette as "AARRGGBB" texts and bitmap_md5 (and "forced":true when
// libavcodec flags it forced), a text one its text.
class SubtitleJsonWriter {
  public:
    explicit SubtitleJsonWriter(FILE* out) : m_out(out) {}
    bool Write(const IDataSubtitle& event);

  private:
    FILE* m_out;
};

// Each bitmap event as an RGBA PNG in a folder, named by its start time in microseconds
// (`000001500000.png`), through libavcodec's png encoder.
class SubtitlePngWriter {
  public:
    // Creates `folder` when it does not exist.
    explicit SubtitlePngWriter(const std::string& folder);
    // The picture is the frame `frameWidth` x `frameHeight` when the event lies inside it, else
    // the bounds of its bitmaps. Events without bitmaps write nothing. Returns false when encoding
    // or writing fails.
    bool Write(const IDataSubtitle& event, int frameWidth, int frameHeight);

  private:
    std::string m_folder;
};

}  // namespace Tools
}  // namespace Yoruna
