// The bitmap subtitle inputs of the subtitle survey (scripts/subsurvey.py), which the ffmpeg
// command cannot make from lavfi sources: DVD and DVB events encoded by libavcodec from bitmaps
// drawn here, and PGS display sets written segment by segment. The survey remuxes and transcodes
// them into further containers and codecs with the ffmpeg command.
//
//   subtitle_media    prints one "name path" line per input made (in the test media folder)

#include <cstdio>
#include <string>
#include <vector>

#include "Tests/Support/SubtitleMedia.h"

using namespace Yoruna::Test;

namespace {

// Text-like bitmaps: a row of letters, each a box of outline index 1 around fill index 2 with
// a hole of background, and an anti-aliased edge of index 3 where the palette has four entries.
Bitmap Letters(int letters, int x, int y, std::vector<uint32_t> palette, int seed) {
    const int cell = 14;
    Bitmap bitmap = FilledBitmap(letters * cell + 4, 24, 0, palette);
    for (int i = 0; i < letters; ++i) {
        const int left = 2 + i * cell;
        const int top = 2 + (i * 7 + seed) % 4;
        FillBox(bitmap, left, top, left + 11, top + 18, 1);
        FillBox(bitmap, left + 2, top + 2, left + 9, top + 16, 2);
        FillBox(bitmap, left + 4, top + 5 + (i + seed) % 5, left + 7, top + 9 + (i + seed) % 5, 0);
        if (palette.size() > 3) {
            FillBox(bitmap, left + 11, top + 1, left + 12, top + 17, 3);
        }
    }
    bitmap.x = x;
    bitmap.y = y;
    return bitmap;
}

std::vector<BitmapEvent> Events(int frameWidth, int frameHeight) {
    const std::vector<uint32_t> dvd = {0x00000000, 0xFF101010, 0xFFF0F0F0, 0xFF808080};
    const std::vector<uint32_t> dvb = {0x00000000, 0xFF000000, 0xFFFFFF00, 0x80FFFFFF};
    std::vector<BitmapEvent> events;
    // Bottom centre, top left, an event right after another, a long one, a one-pixel-high line.
    const int starts[] = {500, 2000, 2800, 4000, 7500};
    const int lengths[] = {1200, 800, 900, 3000, 400};
    for (int i = 0; i < 5; ++i) {
        BitmapEvent event;
        event.startMs = starts[i];
        event.durationMs = lengths[i];
        const int letters = 3 + 2 * i;
        const int x = i == 1 ? 40 : (frameWidth - (letters * 14 + 4)) / 2;
        const int y = i == 1 ? 30 : frameHeight - 80;
        event.bitmap = Letters(letters, x, y, i % 2 == 0 ? dvd : dvb, i);
        if (i == 4) {
            event.bitmap = FilledBitmap(200, 1, 1, dvd);
            event.bitmap.x = 100;
            event.bitmap.y = frameHeight / 2;
        }
        events.push_back(event);
    }
    return events;
}

// Two-line events (a rectangle per line, as DVB regions), the second one forced.
std::vector<BitmapEvent> TwoLineEvents(int frameWidth, int frameHeight) {
    const std::vector<uint32_t> palette = {0x00000000, 0xFF000000, 0xFFFFFFFF, 0xFF00FFFF};
    std::vector<BitmapEvent> events;
    for (int i = 0; i < 3; ++i) {
        BitmapEvent event;
        event.startMs = 600 + 2500 * i;
        event.durationMs = 2000;
        event.bitmap = Letters(8, (frameWidth - 116) / 2, frameHeight - 120, palette, i);
        event.extraBitmaps.push_back(
            Letters(12, (frameWidth - 172) / 2, frameHeight - 80, palette, i + 1));
        event.forced = i == 1;
        events.push_back(event);
    }
    return events;
}

std::vector<PgsDisplaySet> PgsSets(int frameWidth, int frameHeight) {
    std::vector<PgsDisplaySet> sets;
    const std::vector<BitmapEvent> events = Events(frameWidth, frameHeight);
    const std::vector<uint32_t> pgs = {0x00000000, 0xFF202020, 0xFFFFFFFF, 0xC0FF8000};
    for (const BitmapEvent& event : events) {
        PgsDisplaySet shown;
        shown.startMs = event.startMs;
        shown.bitmap = event.bitmap;
        shown.bitmap.palette = pgs;
        sets.push_back(shown);
        PgsDisplaySet cleared;
        cleared.startMs = event.startMs + event.durationMs;
        sets.push_back(cleared);
    }
    return sets;
}

void Print(const std::string& name, const std::string& path) {
    std::printf("%s %s\n", name.c_str(), path.c_str());
}

}  // namespace

int main() {
    Print("dvd-576.mkv",
          MakeBitmapSubtitles("subsurvey-dvd-576.mkv", "matroska", AV_CODEC_ID_DVD_SUBTITLE, 720,
                              576, 720, 576, 9, Events(720, 576)));
    Print("dvd-480.mkv",
          MakeBitmapSubtitles("subsurvey-dvd-480.mkv", "matroska", AV_CODEC_ID_DVD_SUBTITLE, 720,
                              480, 720, 480, 9, Events(720, 480)));
    Print("dvb-576.ts",
          MakeBitmapSubtitles("subsurvey-dvb-576.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 0, 0, 720,
                              576, 9, Events(720, 576)));
    Print("dvb-dds-1080.ts",
          MakeBitmapSubtitles("subsurvey-dvb-dds-1080.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 1920,
                              1080, 1920, 1080, 9, Events(1920, 1080)));
    Print("dvb-576-in-1080.ts",
          MakeBitmapSubtitles("subsurvey-dvb-576-in-1080.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 0,
                              0, 1920, 1080, 9, Events(720, 576)));
    Print("dvb-576.mkv",
          MakeBitmapSubtitles("subsurvey-dvb-576.mkv", "matroska", AV_CODEC_ID_DVB_SUBTITLE, 0, 0,
                              720, 576, 9, Events(720, 576)));
    Print("dvd-two-lines.mkv",
          MakeBitmapSubtitles("subsurvey-dvd-two-lines.mkv", "matroska", AV_CODEC_ID_DVD_SUBTITLE,
                              720, 576, 720, 576, 9, TwoLineEvents(720, 576)));
    Print("dvb-two-regions.ts",
          MakeBitmapSubtitles("subsurvey-dvb-two-regions.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 0,
                              0, 720, 576, 9, TwoLineEvents(720, 576)));
    Print(
        "dvb-dds-1080-in-720.ts",
        MakeBitmapSubtitles("subsurvey-dvb-dds-1080-in-720.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE,
                            1920, 1080, 1280, 720, 9, TwoLineEvents(1920, 1080)));
    Print("pgs-1080.sup", MakePgsFile("subsurvey-pgs-1080.sup", 1920, 1080, PgsSets(1920, 1080)));
    return 0;
}
