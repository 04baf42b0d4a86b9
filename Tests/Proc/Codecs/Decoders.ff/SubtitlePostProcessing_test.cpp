// The bitmap post-processing of the subtitle decoder on events built by hand, where every palette
// and geometry figure is exact: the DVD palette scheme chosen by the corner scans, the DVB rescale
// with its rebuilt palette and reference frames, and the DVB display-time cap.
#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Tests/Proc/Codecs/Decoders.ff/SubtitleTestSupport.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

using Test::Bitmap;
using Test::BuiltSubtitle;
using Test::FakeCodec;
using Test::FillBox;
using Test::FilledBitmap;
using Test::TestSubtitleDecoder;

const uint32_t kT = 0x00000000;  // transparent
const uint32_t kB = 0xFF000000;  // opaque black
const uint32_t kG = 0xFF8C8C8C;  // opaque grey
const uint32_t kW = 0xFFFFFFFF;  // opaque white
const std::vector<uint32_t> kDvdPalette = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

Bitmap Rows(const std::vector<std::vector<uint8_t>>& rows) {
    Bitmap bitmap = FilledBitmap(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 0,
                                 kDvdPalette);
    for (size_t y = 0; y < rows.size(); ++y) {
        for (size_t x = 0; x < rows[y].size(); ++x) {
            bitmap.pixels[y * rows[0].size() + x] = rows[y][x];
        }
    }
    return bitmap;
}

Bitmap OutlinedFill() {
    Bitmap bitmap = FilledBitmap(8, 8, 0, kDvdPalette);
    FillBox(bitmap, 2, 2, 6, 6, 1);
    FillBox(bitmap, 3, 3, 5, 5, 3);
    return bitmap;
}

// ---- corner scans ----

TEST(DetectColors, ListsIndicesInTheOrderEachCornerMeetsThem) {
    // Rows 0 and 2 read 0 1 2 0, row 1 is all 3: from the left 0 1 2 3, from the right 0 2 1 3.
    BuiltSubtitle event;
    AVSubtitleRect& rect = event.Add(Rows({{0, 1, 2, 0}, {3, 3, 3, 3}, {0, 1, 2, 0}}));
    struct Scan {
        bool fromLeft;
        bool fromTop;
        std::vector<int> colors;
    };
    const Scan scans[] = {{true, true, {0, 1, 2, 3}},
                          {false, true, {0, 2, 1, 3}},
                          {true, false, {0, 1, 2, 3}},
                          {false, false, {0, 2, 1, 3}}};
    for (const Scan& scan : scans) {
        int colors[4] = {9, 9, 9, 9};
        int count = -1;
        detectColors(&rect, colors, count, scan.fromLeft, scan.fromTop);
        EXPECT_EQ(count, 4);
        EXPECT_EQ(std::vector<int>(colors, colors + 4), scan.colors)
            << scan.fromLeft << scan.fromTop;
    }
}

TEST(DetectColors, ZeroFillMakesOneColourListEqualToTwoColourList) {
    BuiltSubtitle event;
    AVSubtitleRect& onlyTwo = event.Add(FilledBitmap(3, 2, 2, kDvdPalette));
    AVSubtitleRect& twoThenZero = event.Add(Rows({{2, 2, 0}, {0, 0, 0}}));
    int one[4];
    int two[4];
    int countOne = 0;
    int countTwo = 0;
    detectColors(&onlyTwo, one, countOne, true, true);
    detectColors(&twoThenZero, two, countTwo, true, true);
    EXPECT_EQ(countOne, 1);
    EXPECT_EQ(countTwo, 2);
    EXPECT_EQ(std::vector<int>(one, one + 4), std::vector<int>(two, two + 4));
    EXPECT_EQ(std::vector<int>(one, one + 4), (std::vector<int>{2, 0, 0, 0}));
}

TEST(DetectColors, OtherColourCountLeavesTheListAlone) {
    BuiltSubtitle event;
    AVSubtitleRect& rect = event.Add(OutlinedFill(), 16);
    int colors[4] = {7, 7, 7, 7};
    int count = 5;
    detectColors(&rect, colors, count, true, true);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(std::vector<int>(colors, colors + 4), (std::vector<int>{7, 7, 7, 7}));
}

// ---- DVD palette scheme ----

struct PaletteCase {
    const char* name;
    Bitmap bitmap;
    int nbColors;  // -1: the palette's size (4)
    AVCodecID codec;
    std::vector<uint32_t> expected;  // the first four entries afterwards
};

std::ostream& operator<<(std::ostream& out, const PaletteCase& c) {
    return out << c.name;
}

std::vector<PaletteCase> PaletteCases() {
    std::vector<PaletteCase> cases;
    cases.push_back({"OneIndexKeepsPalette", FilledBitmap(4, 4, 2, kDvdPalette), -1,
                     AV_CODEC_ID_DVD_SUBTITLE, kDvdPalette});
    // Every corner meets the background, then the outline, then the fill; index 2 is unused.
    cases.push_back({"BackgroundOutlineFill",
                     OutlinedFill(),
                     -1,
                     AV_CODEC_ID_DVD_SUBTITLE,
                     {kT, kB, 0x33333333, kW}});
    // Two scans give 0 1 2 3 and two 0 2 1 3: the top-left scan's order wins the tie.
    cases.push_back({"TieGoesToTopLeft",
                     Rows({{0, 1, 2, 0}, {3, 3, 3, 3}, {0, 1, 2, 0}}),
                     -1,
                     AV_CODEC_ID_DVD_SUBTITLE,
                     {kT, kB, kG, kW}});
    // Three corners meet 2 then 0, one meets 0 then 2: the list 2 0 0 0 wins with its count 2.
    cases.push_back({"WinnerCountDecides",
                     Rows({{2, 2}, {2, 0}}),
                     -1,
                     AV_CODEC_ID_DVD_SUBTITLE,
                     {kW, 0x22222222, kT, 0x44444444}});
    // One column: top scans meet 0 1 3, bottom scans 3 1 0; the tie goes to the top-left scan.
    cases.push_back({"OnePixelWide",
                     Rows({{0}, {1}, {1}, {3}}),
                     -1,
                     AV_CODEC_ID_DVD_SUBTITLE,
                     {kT, kB, 0x33333333, kW}});
    cases.push_back({"OnePixelHigh",
                     Rows({{1, 0, 0, 2}}),
                     -1,
                     AV_CODEC_ID_DVD_SUBTITLE,
                     {kB, kT, kW, 0x44444444}});
    cases.push_back(
        {"TwoColoursSkipped", OutlinedFill(), 2, AV_CODEC_ID_DVD_SUBTITLE, kDvdPalette});
    cases.push_back(
        {"SixteenColoursSkipped", OutlinedFill(), 16, AV_CODEC_ID_DVD_SUBTITLE, kDvdPalette});
    cases.push_back({"DvbUntouched", OutlinedFill(), -1, AV_CODEC_ID_DVB_SUBTITLE, kDvdPalette});
    cases.push_back(
        {"PgsUntouched", OutlinedFill(), -1, AV_CODEC_ID_HDMV_PGS_SUBTITLE, kDvdPalette});
    cases.push_back({"EmptyRectangle", FilledBitmap(0, 4, 0, kDvdPalette), -1,
                     AV_CODEC_ID_DVD_SUBTITLE, kDvdPalette});
    return cases;
}

class AdaptPaletteTest : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(AdaptPaletteTest, WritesTheSchemeOfTheWinningScan) {
    const PaletteCase& c = GetParam();
    const SafeAVCodecContext codec = FakeCodec(c.codec);
    TestSubtitleDecoder decoder;
    decoder.m_codec = codec.get();
    BuiltSubtitle event;
    event.Add(c.bitmap, c.nbColors);
    event.Get().start_display_time = 10;
    event.Get().end_display_time = 20;
    const std::vector<uint8_t> pixels = event.Pixels(0);

    decoder.AdaptPalette(event.Get());

    EXPECT_EQ(event.Palette(0, 4), c.expected);
    EXPECT_EQ(event.Pixels(0), pixels);
    EXPECT_EQ(event.Rect(0).nb_colors, c.nbColors < 0 ? 4 : c.nbColors);
    EXPECT_EQ(event.Get().start_display_time, 10u);
    EXPECT_EQ(event.Get().end_display_time, 20u);
    decoder.m_codec = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptPaletteTest, ::testing::ValuesIn(PaletteCases()),
                         [](const ::testing::TestParamInfo<PaletteCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(AdaptPalette, WritesOnlyEntriesBelowTheColourCountAndSkipsUnusableRectangles) {
    const SafeAVCodecContext codec = FakeCodec(AV_CODEC_ID_DVD_SUBTITLE);
    TestSubtitleDecoder decoder;
    decoder.m_codec = codec.get();
    BuiltSubtitle event;
    // Indices 5 and 7 lie beyond the four colours: their entries of the buffer stay.
    std::vector<uint32_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    Bitmap beyond = FilledBitmap(6, 6, 0, eight);
    FillBox(beyond, 1, 1, 5, 5, 5);
    FillBox(beyond, 2, 2, 4, 4, 7);
    event.Add(beyond, 4);
    // Rows shorter than the width, and a rectangle without a palette.
    event.Add(OutlinedFill(), -1, 4);
    event.Add(OutlinedFill());
    av_freep(&event.Rect(2).data[1]);

    decoder.AdaptPalette(event.Get());

    EXPECT_EQ(event.Palette(0, 8), (std::vector<uint32_t>{kT, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(event.Palette(1, 4), kDvdPalette);
    EXPECT_EQ(event.Rect(2).data[1], nullptr);
    decoder.m_codec = nullptr;
}

// ---- DVB rescale ----

// A decoder that rescales into `width` x `height`, from the frame of `codec` (null: 720 x 576).
struct Rescaler {
    Rescaler(int width, int height, AVCodecContext* codec = nullptr) {
        decoder.m_dvbWidth = width;
        decoder.m_dvbHeight = height;
        decoder.m_codec = codec;
    }
    ~Rescaler() { decoder.m_codec = nullptr; }
    TestSubtitleDecoder decoder;
};

const std::vector<uint32_t> kTwoColours = {0xFF102030, 0x80FFFFFF};

Bitmap At(Bitmap bitmap, int x, int y) {
    bitmap.x = x;
    bitmap.y = y;
    return bitmap;
}

struct GeometryCase {
    const char* name;
    int frameWidth;
    int frameHeight;
    int codecWidth;  // the codec's frame (a display definition); 0: none
    int codecHeight;
    int x, y, w, h;
    int newX, newY, newW, newH;
};

std::ostream& operator<<(std::ostream& out, const GeometryCase& c) {
    return out << c.name;
}

const GeometryCase kGeometry[] = {
    {"HdFrame", 1920, 1080, 0, 0, 310, 200, 100, 50, 826, 376, 266, 94},
    {"OddWidthGoesUp", 1920, 1080, 0, 0, 0, 0, 101, 50, 0, 0, 270, 94},
    {"OnePixel", 1920, 1080, 0, 0, 0, 0, 1, 1, 0, 0, 2, 2},
    {"MovedBackInside", 1920, 1080, 0, 0, 700, 0, 100, 50, 1654, 0, 266, 94},
    {"SmallFrame", 640, 360, 0, 0, 100, 100, 100, 50, 88, 62, 88, 32},
    {"WidthTruncatesToZero", 640, 360, 0, 0, 0, 0, 1, 50, 0, 0, 0, 32},
    // libavcodec placed the rectangles in the frame of the stream's display definition.
    {"FromDisplayDefinition", 1920, 1080, 1280, 720, 310, 200, 100, 50, 466, 300, 150, 76},
    {"DisplayDefinitionEqualsTarget", 1920, 1080, 1920, 1080, 311, 201, 101, 51, 311, 201, 101, 51},
    {"ReferenceFrameEqualsTarget", 720, 576, 0, 0, 311, 201, 101, 51, 311, 201, 101, 51},
    {"NoTargetFrame", 0, 1080, 0, 0, 311, 201, 101, 51, 311, 201, 101, 51},
    {"TargetTooLarge", INT_MAX, 1080, 0, 0, 311, 201, 101, 51, 311, 201, 101, 51},
    {"NegativeTarget", -1920, 1080, 0, 0, 311, 201, 101, 51, 311, 201, 101, 51},
    // A display one pixel wide would make the rectangle 960,000 pixels wide (fuzz finding: 26 s
    // for one event); a rectangle larger than the frame it is drawn for stays as it is.
    {"WouldComeOutLargerThanTheFrame", 1920, 1080, 1, 576, 0, 0, 500, 50, 0, 0, 500, 50},
    {"WouldComeOutTallerThanTheFrame", 1920, 1080, 720, 1, 0, 0, 100, 2, 0, 0, 100, 2},
};

class RescaleGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(RescaleGeometryTest, ScalesSizeAndPosition) {
    const GeometryCase& c = GetParam();
    const SafeAVCodecContext codec =
        FakeCodec(AV_CODEC_ID_DVB_SUBTITLE, c.codecWidth, c.codecHeight);
    Rescaler rescaler(c.frameWidth, c.frameHeight, codec.get());
    BuiltSubtitle event;
    event.Add(At(FilledBitmap(c.w, c.h, 0, kTwoColours), c.x, c.y));
    const uint8_t* oldBitmap = event.Rect(0).data[0];
    const bool unchanged = c.newW == c.w && c.newH == c.h;

    rescaler.decoder.ResizeDVBSubtitle(event.Get());

    const AVSubtitleRect& rect = event.Rect(0);
    EXPECT_EQ(rect.x, c.newX);
    EXPECT_EQ(rect.y, c.newY);
    EXPECT_EQ(rect.w, c.newW);
    EXPECT_EQ(rect.h, c.newH);
    if (unchanged) {
        EXPECT_EQ(rect.data[0], oldBitmap);
        EXPECT_EQ(rect.nb_colors, 2);
    } else {
        EXPECT_EQ(rect.linesize[0], c.newW);
        EXPECT_EQ(rect.nb_colors, c.newW > 0 && c.newH > 0 ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RescaleGeometryTest, ::testing::ValuesIn(kGeometry),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) {
                             return std::string(info.param.name);
                         });

uint32_t ColourAt(BuiltSubtitle& event, unsigned rect, int x, int y) {
    const AVSubtitleRect& r = event.Rect(rect);
    const uint8_t index = r.data[0][static_cast<size_t>(y) * r.linesize[0] + x];
    EXPECT_LT(index, r.nb_colors);
    return event.Palette(rect, 256)[index];
}

TEST(RescaleDvb, BlendsNeighboursInFifths) {
    Rescaler rescaler(1920, 1080);
    // One row: column 0 is black, 1 to 98 blue 200, 99 red 200 (all opaque).
    Bitmap row = FilledBitmap(100, 1, 1, {0xFF000000, 0xFF0000C8, 0xFFC80000});
    row.pixels[0] = 0;
    row.pixels[99] = 2;
    BuiltSubtitle event;
    event.Add(row);

    rescaler.decoder.ResizeDVBSubtitle(event.Get());

    ASSERT_EQ(event.Rect(0).w, 266);
    ASSERT_EQ(event.Rect(0).h, 2);
    EXPECT_EQ(ColourAt(event, 0, 0, 0), 0xFF000000u);
    // Column 1: source columns 0 and 1 weighted 3 and 2; column 2: weighted 1 and 4.
    EXPECT_EQ(ColourAt(event, 0, 1, 0), 0xFF000050u);
    EXPECT_EQ(ColourAt(event, 0, 2, 0), 0xFF0000A0u);
    // The last column samples column 99 twice; both rows sample the one source row.
    EXPECT_EQ(ColourAt(event, 0, 265, 0), 0xFFC80000u);
    EXPECT_EQ(ColourAt(event, 0, 265, 1), 0xFFC80000u);
}

TEST(RescaleDvb, ReadsRowsAtTheLineSize) {
    Bitmap bitmap = FilledBitmap(10, 4, 0, kTwoColours);
    FillBox(bitmap, 0, 2, 10, 4, 1);
    BuiltSubtitle packed;
    packed.Add(bitmap);
    BuiltSubtitle padded;
    AVSubtitleRect& rect = padded.Add(bitmap, -1, 17);
    // The padding holds the other index of each row.
    for (int y = 0; y < 4; ++y) {
        std::memset(rect.data[0] + y * 17 + 10, 1 - (y / 2), 7);
    }
    Rescaler rescaler(1920, 1080);
    rescaler.decoder.ResizeDVBSubtitle(packed.Get());
    rescaler.decoder.ResizeDVBSubtitle(padded.Get());
    EXPECT_EQ(padded.Pixels(0), packed.Pixels(0));
    EXPECT_EQ(padded.Palette(0, 256), packed.Palette(0, 256));
}

struct PaletteRuleCase {
    const char* name;
    Bitmap bitmap;
    int nbColors;  // -1: the palette's size
    int expectedEntries;
    uint32_t firstColour;  // entry 0, the colour of the top-left pixel
};

std::ostream& operator<<(std::ostream& out, const PaletteRuleCase& c) {
    return out << c.name;
}

Bitmap HalfAndHalf(uint32_t left, uint32_t right) {
    Bitmap bitmap = FilledBitmap(40, 8, 0, {left, right});
    FillBox(bitmap, 20, 0, 40, 8, 1);
    return bitmap;
}

// 256 colours at least 16 apart, one per pixel of a 16 x 16 bitmap.
Bitmap ManyColours() {
    std::vector<uint32_t> palette;
    for (uint32_t i = 0; i < 256; ++i) {
        palette.push_back(0xFF000000u | ((i % 16) * 16) << 16 | ((i / 16) * 16) << 8);
    }
    Bitmap bitmap = FilledBitmap(16, 16, 0, palette);
    for (int i = 0; i < 256; ++i) {
        bitmap.pixels[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    }
    return bitmap;
}

std::vector<PaletteRuleCase> PaletteRuleCases() {
    std::vector<PaletteRuleCase> cases;
    cases.push_back({"OneColour", FilledBitmap(30, 10, 1, kTwoColours), -1, 1, 0x80FFFFFF});
    // Colours 10 apart and every blend of them stay with the first entry; 11 apart make two.
    cases.push_back({"WithinDistanceTen", HalfAndHalf(0xFF404040, 0xFF40404A), -1, 1, 0xFF404040});
    cases.push_back({"DistanceEleven", HalfAndHalf(0xFF404040, 0xFF40404B), -1, 2, 0xFF404040});
    cases.push_back({"AtMost256Entries", ManyColours(), -1, 256, 0xFF000000});
    // Index 1 lies beyond the one colour: it reads as colour 0.
    cases.push_back(
        {"IndexBeyondColoursReadsColourZero", FilledBitmap(30, 10, 1, {0xFF808080}), 1, 1, 0});
    return cases;
}

int ColourDistance(uint32_t a, uint32_t b) {
    int distance = 0;
    for (int k = 0; k < 4; ++k) {
        distance += std::abs(static_cast<int>((a >> (8 * k)) & 0xff) -
                             static_cast<int>((b >> (8 * k)) & 0xff));
    }
    return distance;
}

class RescalePaletteTest : public ::testing::TestWithParam<PaletteRuleCase> {};

TEST_P(RescalePaletteTest, RebuildsThePaletteFromTheBlendedColours) {
    const PaletteRuleCase& c = GetParam();
    Rescaler rescaler(1920, 1080);
    BuiltSubtitle event;
    event.Add(c.bitmap, c.nbColors);

    rescaler.decoder.ResizeDVBSubtitle(event.Get());

    const AVSubtitleRect& rect = event.Rect(0);
    ASSERT_EQ(rect.nb_colors, c.expectedEntries);
    for (uint8_t index : event.Pixels(0)) {
        ASSERT_LT(index, rect.nb_colors);
    }
    // New entries are at least the reuse distance apart, in the order of first use; the entries
    // beyond them are zero.
    const std::vector<uint32_t> palette = event.Palette(0, 256);
    for (int i = 0; i < rect.nb_colors; ++i) {
        for (int j = 0; j < i; ++j) {
            EXPECT_GE(ColourDistance(palette[i], palette[j]), 11) << i << " " << j;
        }
    }
    for (int i = rect.nb_colors; i < 256; ++i) {
        EXPECT_EQ(palette[i], 0u) << i;
    }
    EXPECT_EQ(event.Pixels(0)[0], 0);
    EXPECT_EQ(palette[0], c.firstColour);
}

INSTANTIATE_TEST_SUITE_P(Cases, RescalePaletteTest, ::testing::ValuesIn(PaletteRuleCases()),
                         [](const ::testing::TestParamInfo<PaletteRuleCase>& info) {
                             return std::string(info.param.name);
                         });

// The nearest-entry search is the plain rule, however it is sped up. A frame of 1440 x 576 doubles
// the width and keeps the height: even columns take their source pixel's colour, odd ones mix it
// 2:3 with the next, so the rule can be played here: colours in row order, each reusing the
// nearest entry (lowest index on ties) when it lies nearer than 11 or the palette is full, else
// added. Clustered colours bring reuse and ties; spread ones fill the palette, so that most
// colours are searched in a full one.
TEST(RescaleDvb, PicksEntriesAsAPlainSearchDoes) {
    for (const int clusters : {24, 256}) {
        SCOPED_TRACE(clusters);
        uint32_t state = 7;
        auto next = [&state]() {
            state = state * 1103515245u + 12345u;
            return state >> 8;
        };
        std::vector<uint32_t> bases(static_cast<size_t>(clusters));
        for (uint32_t& base : bases) {
            base = next() | (next() << 16);
        }
        std::vector<uint32_t> palette(256);
        for (uint32_t& colour : palette) {
            colour = bases[next() % bases.size()];
            for (int k = 0; k < 4; ++k) {
                const uint32_t channel =
                    std::min<uint32_t>(((colour >> (8 * k)) & 0xff) + next() % 8, 255);
                colour = (colour & ~(0xffu << (8 * k))) | (channel << (8 * k));
            }
        }
        const int w = 64;
        const int h = 40;
        Bitmap bitmap = FilledBitmap(w, h, 0, palette);
        for (uint8_t& pixel : bitmap.pixels) {
            pixel = static_cast<uint8_t>(next());
        }
        const int nbColors = 250;  // indices 250 to 255 read as colour 0
        auto colourAt = [&](int x, int y) {
            const uint8_t index = bitmap.pixels[static_cast<size_t>(y * w + x)];
            return index < nbColors ? palette[index] : 0u;
        };

        std::vector<uint32_t> entries;
        std::vector<uint8_t> expected;
        for (int y = 0; y < h; ++y) {
            for (int xd = 0; xd < 2 * w; ++xd) {
                uint32_t colour = colourAt(xd / 2, y);
                if (xd % 2 == 1) {
                    const uint32_t right = colourAt(std::min(xd / 2 + 1, w - 1), y);
                    uint32_t mixed = 0;
                    for (int k = 0; k < 4; ++k) {
                        const uint32_t a = (colour >> (8 * k)) & 0xff;
                        const uint32_t b = (right >> (8 * k)) & 0xff;
                        mixed |= ((a * 2 + b * 3) / 5) << (8 * k);
                    }
                    colour = mixed;
                }
                int nearest = 0;
                int distance = 100000;
                for (size_t i = 0; i < entries.size(); ++i) {
                    const int d = ColourDistance(entries[i], colour);
                    if (d < distance) {
                        distance = d;
                        nearest = static_cast<int>(i);
                    }
                }
                if (entries.size() < 256 && distance >= 11) {
                    nearest = static_cast<int>(entries.size());
                    entries.push_back(colour);
                }
                expected.push_back(static_cast<uint8_t>(nearest));
            }
        }

        Rescaler rescaler(1440, 576);
        BuiltSubtitle event;
        event.Add(bitmap, nbColors);
        rescaler.decoder.ResizeDVBSubtitle(event.Get());

        ASSERT_EQ(event.Rect(0).w, 2 * w);
        ASSERT_EQ(event.Rect(0).h, h);
        ASSERT_EQ(event.Rect(0).nb_colors, static_cast<int>(entries.size()));
        EXPECT_EQ(event.Palette(0, static_cast<int>(entries.size())), entries);
        EXPECT_EQ(event.Pixels(0), expected);
        if (clusters == 256) {
            EXPECT_EQ(entries.size(), 256u);
        }
    }
}

TEST(RescaleDvb, SkipsRectanglesWithoutBitmapOrPaletteOrWithShortRows) {
    Rescaler rescaler(1920, 1080);
    BuiltSubtitle event;
    event.Add(At(FilledBitmap(10, 10, 0, kTwoColours), 5, 5));
    av_freep(&event.Rect(0).data[1]);
    event.Add(At(FilledBitmap(10, 10, 0, kTwoColours), 5, 5));
    av_freep(&event.Rect(1).data[0]);
    event.Add(At(FilledBitmap(10, 10, 0, kTwoColours), 5, 5), -1, 9);
    event.Add(At(FilledBitmap(10, 10, 0, kTwoColours), 5, 5));

    rescaler.decoder.ResizeDVBSubtitle(event.Get());

    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(event.Rect(i).w, 10) << i;
        EXPECT_EQ(event.Rect(i).x, 5) << i;
    }
    EXPECT_EQ(event.Rect(3).w, 26);
}

// Makes av_malloc refuse blocks above `bytes` for the scope.
class AllocationLimit {
  public:
    explicit AllocationLimit(size_t bytes) { av_max_alloc(bytes); }
    ~AllocationLimit() { av_max_alloc(INT_MAX); }
};

struct AllocationCase {
    const char* name;
    size_t limit;
};

class RescaleAllocationTest : public ::testing::TestWithParam<AllocationCase> {};

// The first rectangle's bitmap (26 x 18) and palette (1024 bytes) fit under both limits; the
// second's bitmap (532 x 188) fits under neither, and under the smaller limit not even the first
// palette does.
TEST_P(RescaleAllocationTest, FailureLeavesTheRectangleAsItWasAndLeaksNothing) {
    Rescaler rescaler(1920, 1080);
    BuiltSubtitle event;
    event.Add(At(FilledBitmap(10, 10, 0, kTwoColours), 1, 1));
    event.Add(At(FilledBitmap(200, 100, 0, kTwoColours), 3, 3));
    const bool paletteFails = GetParam().limit < 1024;
    const uint8_t* firstBitmap = event.Rect(0).data[0];
    const uint8_t* secondBitmap = event.Rect(1).data[0];
    const uint8_t* secondPalette = event.Rect(1).data[1];
    try {
        AllocationLimit limit(GetParam().limit);
        rescaler.decoder.ResizeDVBSubtitle(event.Get());
        FAIL() << "no exception";
    } catch (const Core::MemoryException& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*text, "Can't allocate memory for encoder");
        const int* block = boost::get_error_info<Core::MemoryException::TagBlockSize>(e);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(*block, 1024);
        EXPECT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
    }
    if (paletteFails) {
        EXPECT_EQ(event.Rect(0).data[0], firstBitmap);
        EXPECT_EQ(event.Rect(0).w, 10);
    } else {
        EXPECT_EQ(event.Rect(0).w, 26);
        EXPECT_EQ(event.Rect(0).x, 2);
        EXPECT_EQ(event.Rect(1).data[0], secondBitmap);
        EXPECT_EQ(event.Rect(1).data[1], secondPalette);
        EXPECT_EQ(event.Rect(1).w, 200);
        EXPECT_EQ(event.Rect(1).x, 3);
        EXPECT_EQ(event.Rect(1).nb_colors, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RescaleAllocationTest,
                         ::testing::Values(AllocationCase{"Bitmap", 50000},
                                           AllocationCase{"Palette", 1000}),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- DVB display time ----

TEST(CapDisplayTime, EndsAtMostThreeSecondsAfterTheStart) {
    struct Case {
        uint32_t start;
        uint32_t end;
        uint32_t expectedEnd;
    };
    const Case cases[] = {
        {1000, 9000, 4000},    {1000, 2500, 2500},
        {1000, 4000, 4000},    {5000, 1000, 1000},  // an end before the start stays
        {0, UINT32_MAX, 3000}, {UINT32_MAX - 10, UINT32_MAX, UINT32_MAX},
    };
    for (const Case& c : cases) {
        AVSubtitle subtitle{};
        subtitle.start_display_time = c.start;
        subtitle.end_display_time = c.end;
        CapDisplayTime(subtitle, 3000);
        EXPECT_EQ(subtitle.end_display_time, c.expectedEnd) << c.start << " " << c.end;
        EXPECT_EQ(subtitle.start_display_time, c.start);
    }
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
