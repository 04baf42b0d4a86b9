// Subtitle test media made at test time: bitmap subtitle files encoded with libavcodec's dvdsub
// and dvbsub encoders from bitmaps the test draws, PGS files written segment by segment, and the
// SubRip text that `ffmpeg -f srt` makes of an input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Yoruna {
namespace Test {

// An index bitmap with its palette (native 0xAARRGGBB entries), rows `w` bytes apart.
struct Bitmap {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint32_t> palette;
};

// A bitmap of `w` x `h` filled with index `background`, with a palette of `colors` entries.
Bitmap FilledBitmap(int w, int h, uint8_t background, std::vector<uint32_t> palette);
// Sets the pixels of the box [x0, x1) x [y0, y1) to `index`.
void FillBox(Bitmap& bitmap, int x0, int y0, int x1, int y1, uint8_t index);

// One bitmap event of an encoded file: shown from `startMs` for `durationMs`.
struct BitmapEvent {
    int64_t startMs = 0;
    uint32_t durationMs = 0;
    Bitmap bitmap;
    std::vector<Bitmap> extraBitmaps;  // more rectangles of the event
    bool forced = false;               // the rectangles flagged AV_SUBTITLE_FLAG_FORCED
};

// Encodes `events` with libavcodec's encoder for `codec` (dvd_subtitle or dvb_subtitle) and muxes
// them with `format` (matroska, mpegts) next to a flat grey mpeg2video stream of `videoWidth` x
// `videoHeight` at 5 fps lasting `videoSeconds`. `encoderWidth` x `encoderHeight` is the
// subtitle encoder's frame: for DVB, a size writes a display definition and 0 x 0 writes none.
// Written once per name into the media folder.
std::string MakeBitmapSubtitles(const std::string& name, const std::string& format, AVCodecID codec,
                                int encoderWidth, int encoderHeight, int videoWidth,
                                int videoHeight, int videoSeconds,
                                const std::vector<BitmapEvent>& events);

// One display set of a PGS file: `bitmap` shown from `startMs`, or a clearing set when the bitmap
// is empty.
struct PgsDisplaySet {
    int64_t startMs = 0;
    Bitmap bitmap;
};

// A .sup file of presentation, window, palette, object and end segments for a `width` x `height`
// video.
std::string MakePgsFile(const std::string& name, int width, int height,
                        const std::vector<PgsDisplaySet>& sets);

// SubRip text of `count` events "Event i", one every `stepMs` from 0, each lasting `lengthMs`.
std::string SubRipEvents(int count, int stepMs, int lengthMs);

// One event as `ffmpeg -f srt` prints it: times in ms and the text.
struct SrtEvent {
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string text;
};
std::vector<SrtEvent> ParseSrt(const std::string& srt);
// `ffmpeg -i path -map 0:s:0 <args> -f srt -`, parsed.
std::vector<SrtEvent> ReferenceSrt(const std::string& path, const std::string& inputArgs = "");

}  // namespace Test
}  // namespace Yoruna
