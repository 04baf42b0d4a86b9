// The tool's subtitle writers on events built by hand: the checksum of an event, SubRip cues,
// JSON lines and PNG pictures.
#include "Tools/yoruna-decode/OutputSubtitles.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Host/MediaTypes/DataFF.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace Yoruna {
namespace Tools {
namespace {

// An event whose buffers are av_malloc'd, as the host object that takes them expects.
class EventBuilder {
  public:
    // linesize must be at least w, because the padding length linesize - w is converted to size_t
    // and a negative value would become a huge memset. With w 3 and linesize 8, each row gets
    // three index bytes and five bytes of padding.
    EventBuilder& Bitmap(int x, int y, int w, int h, int linesize, uint8_t fill,
                         const std::vector<uint32_t>& palette) {
        AVSubtitleRect* rect = NewRect(SUBTITLE_BITMAP);
        rect->x = x;
        rect->y = y;
        rect->w = w;
        rect->h = h;
        rect->linesize[0] = linesize;
        rect->data[0] = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(linesize) * h));
        // The padding beyond the width holds another index, which no output may read.
        for (int row = 0; row < h; ++row) {
            std::memset(rect->data[0] + row * linesize, fill, static_cast<size_t>(w));
            std::memset(rect->data[0] + row * linesize + w, 0x5a,
                        static_cast<size_t>(linesize - w));
        }
        rect->nb_colors = static_cast<int>(palette.size());
        // The 1024 bytes hold 256 colours of four bytes, so the palette passed in may have at most
        // 256 entries. Entries it does not set stay zero.
        rect->data[1] = static_cast<uint8_t*>(av_mallocz(1024));
        std::memcpy(rect->data[1], palette.data(), palette.size() * 4);
        return *this;
    }
    EventBuilder& Ass(const char* dialogue) {
        NewRect(SUBTITLE_ASS)->ass = av_strdup(dialogue);
        return *this;
    }
    EventBuilder& Text(const char* text) {
        NewRect(SUBTITLE_TEXT)->text = av_strdup(text);
        return *this;
    }
    // Hands the buffers over; the builder is empty afterwards.
    intrusive_ptr<IDataSubtitle> Create(int64_t ptsUs, uint32_t startMs, uint32_t endMs) {
        // The pts is in microseconds, while the two display times are milliseconds relative to it.
        m_subtitle.pts = ptsUs;
        m_subtitle.start_display_time = startMs;
        m_subtitle.end_display_time = endMs;
        // This copies the struct but not the rects it points to. Resetting the member then drops
        // the builder's pointers, so its destructor does not free buffers that now belong to the
        // created object.
        const AVSubtitle subtitle = m_subtitle;
        m_subtitle = AVSubtitle{};
        return DataSubtitleFF::Create(subtitle);
    }
    // Frees the rects of an event that was never created. After Create the struct is zeroed and
    // there is nothing left to free.
    ~EventBuilder() { avsubtitle_free(&m_subtitle); }

  private:
    // Grows the pointer array by one and appends a zeroed rect, so whatever the caller does not
    // set stays null or 0. Rects keep the order of the builder calls, which the tests rely on when
    // they index them.
    AVSubtitleRect* NewRect(AVSubtitleType type) {
        m_subtitle.rects = static_cast<AVSubtitleRect**>(
            av_realloc_array(m_subtitle.rects, m_subtitle.num_rects + 1, sizeof(AVSubtitleRect*)));
        AVSubtitleRect* rect = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        rect->type = type;
        m_subtitle.rects[m_subtitle.num_rects++] = rect;
        return rect;
    }
    AVSubtitle m_subtitle{};
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `write(file)` on a temporary file and returns what was written.
template <class Write>
std::string Written(const std::string& name, Write write) {
    const std::string path = Yoruna::Test::MediaDir() + "/" + name;
    FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    write(out);
    // Closing flushes the buffered output, so it has to come before the file is read back.
    std::fclose(out);
    return ReadAll(path);
}

TEST(SubtitleMD5, HashesBitmapsWithoutPaddingAndTextsFromAssWhenEmpty) {
    // The two events differ in position, line size, palette, times and in which field holds the
    // text. Equal checksums therefore show that only the index bytes and the text count.
    const intrusive_ptr<IDataSubtitle> padded = EventBuilder()
                                                    .Bitmap(0, 0, 3, 2, 8, 1, {0, 0xFFFFFFFF})
                                                    .Ass("0,0,Default,,0,0,0,,Hi")
                                                    .Create(0, 0, 1000);
    const intrusive_ptr<IDataSubtitle> packed =
        EventBuilder().Bitmap(5, 5, 3, 2, 3, 1, {0}).Text("0,0,Default,,0,0,0,,Hi").Create(7, 0, 9);
    int paddedSize = 0;
    int packedSize = 0;
    const std::string a = SubtitleMD5(padded->GetAVSubtitle(), &paddedSize);
    const std::string b = SubtitleMD5(packed->GetAVSubtitle(), &packedSize);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(paddedSize, 6 + 22);
    EXPECT_EQ(packedSize, paddedSize);
    EXPECT_EQ(RectText(*padded->GetAVSubtitle().rects[1]), "0,0,Default,,0,0,0,,Hi");
}

TEST(SubRipWriter, WritesNumberedCuesOfTextEventsAsFfmpegDoes) {
    const std::string srt = Written("subs-writer.srt", [](FILE* out) {
        SubRipWriter writer(out, nullptr, 0);
        // The builder and the created event are temporaries that live until the end of the full
        // expression, so the reference stays valid throughout Write.
        EXPECT_TRUE(writer.Write(*EventBuilder()
                                      .Ass("0,0,Default,,0,0,0,,{\\i1}One{\\i0}\\Ntwo")
                                      .Create(1500000, 0, 2000)));
        // A bitmap event has no text: no cue, no number.
        EXPECT_TRUE(writer.Write(*EventBuilder().Bitmap(0, 0, 2, 2, 2, 0, {0}).Create(0, 0, 10)));
        EXPECT_TRUE(writer.Write(*EventBuilder()
                                      .Ass("1,0,Default,,0,0,0,,Three")
                                      .Create(3600000000LL + 61001400, 100, 1100)));
    });
    // The first cue starts at 1.5 s and ends 2000 ms later, its italic overrides turned into tags
    // and its \N into a CRLF. The other text event starts at 1:01:01.0014 plus 100 ms, which is
    // cut to 01:01:01,101. It is numbered 2 although it was the third event written.
    EXPECT_EQ(srt,
              "1\n00:00:01,500 --> 00:00:03,500\n<i>One</i>\r\ntwo\n\n"
              "2\n01:01:01,101 --> 01:01:02,101\nThree\n\n");
}

TEST(SubtitleJsonWriter, OneObjectPerEventWithPaletteAndBitmapChecksum) {
    const std::string text = Written("subs-writer.jsonl", [](FILE* out) {
        SubtitleJsonWriter writer(out);
        EXPECT_TRUE(writer.Write(*EventBuilder()
                                      .Bitmap(10, 20, 3, 2, 8, 1, {0x00000000, 0xFF102030})
                                      .Create(1000000, 500, 2500)));
        EXPECT_TRUE(
            writer.Write(*EventBuilder().Ass("0,0,Default,,0,0,0,,Caf\xc3\xa9").Create(0, 0, 1)));
    });
    const size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const nlohmann::json bitmap = nlohmann::json::parse(text.substr(0, newline));
    // The rest of the text must be exactly one JSON value. Parsing accepts the trailing newline
    // but would throw on a further object.
    const nlohmann::json ass = nlohmann::json::parse(text.substr(newline + 1));
    // The start is the pts plus the display start, 1000000 + 500 * 1000. The duration is the
    // difference of the display times, (2500 - 500) * 1000.
    EXPECT_EQ(bitmap["start"], 1500000);
    EXPECT_EQ(bitmap["duration"], 2000000);
    ASSERT_EQ(bitmap["rects"].size(), 1u);
    const nlohmann::json& rect = bitmap["rects"][0];
    EXPECT_EQ(rect["type"], "bitmap");
    EXPECT_EQ(rect["x"], 10);
    EXPECT_EQ(rect["y"], 20);
    EXPECT_EQ(rect["w"], 3);
    EXPECT_EQ(rect["h"], 2);
    EXPECT_EQ(rect["nb_colors"], 2);
    // Colours are written as eight upper-case hex digits with alpha first, and only the nb_colors
    // entries in use are listed, not all 256.
    EXPECT_EQ(rect["palette"], nlohmann::json::array({"00000000", "FF102030"}));
    // The MD5 of the w x h index bytes, without the line padding.
    const uint8_t indices[6] = {1, 1, 1, 1, 1, 1};
    uint8_t digest[16];
    av_md5_sum(digest, indices, sizeof(indices));
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        // Each call writes two digits and a terminator, which the next call overwrites. The last
        // terminator lands in hex[32], hence the 33 bytes.
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    EXPECT_EQ(rect["bitmap_md5"], std::string(hex));
    EXPECT_EQ(ass["rects"][0]["type"], "ass");
    EXPECT_EQ(ass["rects"][0]["text"], "0,0,Default,,0,0,0,,Caf\xc3\xa9");
}

// The size and the RGBA bytes of a PNG, decoded by the ffmpeg command.
std::string PngInfo(const std::string& path, std::string* rgba) {
    *rgba = Yoruna::Test::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i '" + path +
                                     "' -f rawvideo -pix_fmt rgba -");
    return Yoruna::Test::RunCommand(
        "ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + path + "'");
}

TEST(SubtitlePngWriter, DrawsBitmapsThroughTheirPaletteInTheFrameOrTheirBounds) {
    const std::string folder = Yoruna::Test::MediaDir() + "/subs-png-writer";
    // Pictures left by an earlier run could hide one that is no longer written, or make the final
    // check for an absent file fail.
    std::filesystem::remove_all(folder);
    {
        SubtitlePngWriter writer(folder);
        EXPECT_TRUE(writer.Write(
            *EventBuilder().Bitmap(4, 2, 8, 4, 16, 1, {0, 0x80FF0000}).Create(1500000, 0, 1), 64,
            32));
        // Beyond the frame: the picture is the bounds of the bitmaps.
        EXPECT_TRUE(writer.Write(
            *EventBuilder().Bitmap(60, 30, 10, 4, 10, 1, {0, 0xFF00FF00}).Create(2000000, 0, 1), 64,
            32));
        // Nothing to draw.
        EXPECT_TRUE(writer.Write(*EventBuilder().Ass("0,0,Default,,0,0,0,,x").Create(3000000, 0, 1),
                                 64, 32));
    }
    std::string rgba;
    // The file name is the event's start in microseconds, padded with zeros to twelve digits.
    // PngInfo also fills rgba here, so the checks on the pixels must follow this call.
    EXPECT_EQ(PngInfo(folder + "/000001500000.png", &rgba), "64,32\n");
    ASSERT_EQ(rgba.size(), 64u * 32 * 4);
    // The byte offset of pixel (5, 3) in a 64-pixel-wide RGBA picture. The bitmap covers x 4 to 11
    // and y 2 to 5, so this pixel lies inside it.
    const size_t inside = (3 * 64 + 5) * 4;
    // The palette entry 0x80FF0000 is alpha, red, green, blue, and comes out as red, green, blue,
    // alpha. The explicit length keeps the zero bytes, which would otherwise end the string.
    EXPECT_EQ(rgba.substr(inside, 4), std::string("\xff\x00\x00\x80", 4));
    EXPECT_EQ(rgba.substr(0, 4), std::string(4, '\0'));
    // The bitmap spans x 60 to 69 and y 30 to 33, past the 64 x 32 frame, so the picture has the
    // bitmap's own size and its first pixel is already a drawn one.
    EXPECT_EQ(PngInfo(folder + "/000002000000.png", &rgba), "10,4\n");
    EXPECT_EQ(rgba.substr(0, 4), std::string("\x00\xff\x00\xff", 4));
    EXPECT_FALSE(std::filesystem::exists(folder + "/000003000000.png"));
}

}  // namespace
}  // namespace Tools
}  // namespace Yoruna
