// The FFmpeg subtitle decoder on real inputs: text subtitles made by the ffmpeg command and checked
// against `ffmpeg -f srt`, DVD and DVB events encoded by libavcodec from bitmaps drawn here, and
// PGS display sets written segment by segment; plus open, release and reopen.
#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"

#include <cstring>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Proc/FFWrapper/SafeTypes.h"
#include "Tests/Proc/Codecs/Decoders.ff/SubtitleTestSupport.h"
#include "Tests/Support/TestMedia.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {
namespace {

namespace Support = Yoruna::Test;
using Support::Bitmap;
using Support::BitmapEvent;
using Support::FillBox;
using Support::FilledBitmap;
using Support::LoadSubtitle;
using Support::OpenedSubtitle;
using Support::SrtEvent;

// Three cues: styling, a line break, and one that starts after a gap.
const char kSrt[] =
    "1\n00:00:00,500 --> 00:00:01,750\n<i>One</i> and <b>bold</b>\n\n"
    "2\n00:00:02,000 --> 00:00:03,000\nTwo\nlines\n\n"
    "3\n00:00:04,250 --> 00:00:05,125\nThree\n\n";
// The same cues in Latin-1 ("Caf\xe9", "na\xefve").
const char kLatin1Srt[] =
    "1\n00:00:00,500 --> 00:00:01,500\nCaf\xe9\n\n"
    "2\n00:00:02,000 --> 00:00:03,000\nna\xefve\n\n";

// Two EIA-608 captions, each erased two seconds later. MP4 keeps no last sample without a
// duration, so the second one is never erased there: the caption decoder holds it until it is
// drained.
const char kScc[] =
    "Scenarist_SCC V1.0\n\n00:00:01:00\t9420 9420 94ae 94ae 9452 9452 97a1 97a1 c845 4c4c 4f80 "
    "942c 942c 8080 8080 942f 942f\n\n00:00:03:00\t942c 942c\n\n00:00:04:00\t9420 9420 94ae "
    "94ae 94d0 94d0 5745 4c4c 942f 942f\n\n00:00:06:00\t942c 942c\n";

// Rewrites the file on each call, so a test can use it without depending on another test having
// run first.
std::string SourceSrt() {
    return Support::WriteFile("sdec-source.srt", kSrt);
}

struct TextInput {
    const char* name;
    const char* file;
    const char* ffmpegArgs;  // ffmpeg -i sdec-source.srt <args> <file>; null: the .srt itself
                             // (ClosedCaptionsMov: -i sdec-captions.scc)
    const char* charset;     // handed to the demuxer and to ffmpeg; empty: none
};

std::ostream& operator<<(std::ostream& out, const TextInput& input) {
    return out << input.name;
}

// The name selects special handling in MakeTextInput and also becomes the test's name, so renaming
// Latin1Subrip or ClosedCaptionsMov changes which source they are made from.
const TextInput kTextInputs[] = {
    {"SubripSrt", "sdec-source.srt", nullptr, ""},
    {"SubripMatroska", "sdec-subrip.mkv", "-c:s subrip", ""},
    {"Ass", "sdec-ass.ass", "-c:s ass", ""},
    {"WebVtt", "sdec-webvtt.vtt", "-c:s webvtt", ""},
    {"MovText", "sdec-movtext.mp4", "-c:s mov_text", ""},
    {"Latin1Subrip", "sdec-latin1.srt", nullptr, "ISO-8859-1"},
    // ffmpeg -i sdec-captions.scc -c:s copy sdec-captions.mov
    {"ClosedCaptionsMov", "sdec-captions.mov", "-c:s copy", ""},
};

std::string MakeTextInput(const TextInput& input) {
    // This has to come before the test for null arguments: the Latin-1 case has none either and
    // would otherwise get the plain source, which holds no accented letters.
    if (std::string(input.name) == "Latin1Subrip") {
        return Support::WriteFile(input.file, kLatin1Srt);
    }
    const std::string source = std::string(input.name) == "ClosedCaptionsMov"
                                   ? Support::WriteFile("sdec-captions.scc", kScc)
                                   : SourceSrt();
    if (input.ffmpegArgs == nullptr) {
        return source;
    }
    // The quotes keep a source path with spaces in one piece on the command line.
    return Support::MakeMedia(input.file, "-i '" + source + "' " + std::string(input.ffmpegArgs));
}

// The event as `ffmpeg -f srt` writes it: libavcodec's subrip encoder, given the decoder's ASS
// header as ffmpeg gives it, on the event shown from its start.
std::string SubRipText(const AVSubtitle& event, const AVCodecContext* decoder) {
    // Opens a fresh encoder for each event, so no state passes from one event to the next. A
    // failed open returns a marker text that no reference matches, which makes the comparison fail
    // visibly.
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_SUBRIP);
    SafeAVCodecContext context(avcodec_alloc_context3(encoder));
    context->time_base = AVRational{1, 1000};
    if (decoder->subtitle_header != nullptr) {
        // The header is allocated with libavutil's allocator because libavcodec frees it together
        // with the context. The extra zeroed byte ends the string, as the stated size does not
        // count it.
        context->subtitle_header =
            static_cast<uint8_t*>(av_mallocz(decoder->subtitle_header_size + 1));
        std::memcpy(context->subtitle_header, decoder->subtitle_header,
                    decoder->subtitle_header_size);
        context->subtitle_header_size = decoder->subtitle_header_size;
    }
    if (avcodec_open2(context.get(), encoder, nullptr) < 0) {
        return "(no encoder)";
    }
    // A shallow copy: the rectangles still belong to the caller's event, and only the two display
    // times differ.
    AVSubtitle shown = event;
    // The end has to be moved before the start is cleared. An event shown from 200 to 1400 ms
    // becomes 0 to 1200; in the other order it would stay 1400 long.
    shown.end_display_time -= shown.start_display_time;
    shown.start_display_time = 0;
    std::vector<uint8_t> buffer(1 << 16);
    const int size = avcodec_encode_subtitle(context.get(), buffer.data(),
                                             static_cast<int>(buffer.size()), &shown);
    // An encoder error gives a negative size, which becomes an empty text instead of a huge
    // length.
    std::string text(reinterpret_cast<const char*>(buffer.data()), size > 0 ? size : 0);
    std::string clean;
    for (char c : text) {
        if (c != '\r') {
            clean.push_back(c);
        }
    }
    // Line breaks at the end are dropped so that only the text and the breaks inside it are
    // compared.
    while (!clean.empty() && clean.back() == '\n') {
        clean.pop_back();
    }
    return clean;
}

// Unlike SubRipText this leaves line breaks at the end in place, so the reference text has to come
// without them.
std::string WithoutCarriageReturns(const std::string& text) {
    std::string clean;
    for (char c : text) {
        if (c != '\r') {
            clean.push_back(c);
        }
    }
    return clean;
}

// Rounds to the nearest millisecond with halves away from zero, so 1499 us give 1 and 1500 us give
// 2.
int64_t RoundToMs(avTime us) {
    return av_rescale(us, 1, 1000);
}

Host::DemuxerOptions WithCharset(const std::string& charset) {
    Host::DemuxerOptions options;
    options.charset = charset;
    return options;
}

class TextInputTest : public ::testing::TestWithParam<TextInput> {};

// Both sides read the same file with the same charset: ffmpeg converts it to SRT for the
// reference, and the decoder's events are turned into SRT text by SubRipText. Start, end and text
// are then compared event by event.
TEST_P(TextInputTest, EventsAndTimesMatchFfmpegSrt) {
    const TextInput& input = GetParam();
    const std::string path = MakeTextInput(input);
    ASSERT_FALSE(path.empty());
    const std::string charset = input.charset;
    const std::vector<SrtEvent> reference =
        Support::ReferenceSrt(path, charset.empty() ? "" : "-sub_charenc " + charset);
    // Without this check an input that ffmpeg finds no subtitles in could pass with two empty
    // lists.
    ASSERT_FALSE(reference.empty());

    OpenedSubtitle subtitle = LoadSubtitle(path, WithCharset(charset));
    ASSERT_TRUE(subtitle.Open());
    const std::vector<intrusive_ptr<IDataSubtitle>> events = Support::DecodeAll(subtitle);

    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(events.size(), reference.size());
    for (size_t i = 0; i < events.size(); ++i) {
        const int64_t start = RoundToMs(events[i]->GetTime());
        EXPECT_EQ(start, reference[i].startMs) << i;
        // SRT stores an end while the event stores a duration, so the end is rebuilt from the
        // start: 500 ms plus 1250 ms give 1750 for the first cue.
        EXPECT_EQ(start + RoundToMs(events[i]->GetDuration()), reference[i].endMs) << i;
        EXPECT_EQ(SubRipText(events[i]->GetAVSubtitle(), subtitle.Codec()),
                  WithoutCarriageReturns(reference[i].text))
            << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, TextInputTest, ::testing::ValuesIn(kTextInputs),
                         [](const ::testing::TestParamInfo<TextInput>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name has to be unique within the suite.
                             return std::string(info.param.name);
                         });

// The dialogue text of an ASS rectangle: what follows the eighth comma.
std::string DialogueText(const AVSubtitle& event) {
    // An event without rectangles, or whose first one is a bitmap without ASS text, gives an empty
    // string.
    if (event.num_rects == 0 || event.rects[0]->ass == nullptr) {
        return std::string();
    }
    std::string ass = event.rects[0]->ass;
    size_t at = 0;
    // Walks from comma to comma, so commas in the dialogue itself are kept. In
    // "0,0,Default,,0,0,0,,Three" the eighth comma is the one just before "Three". With fewer than
    // eight the result is empty.
    for (int i = 0; i < 8 && at != std::string::npos; ++i) {
        at = ass.find(',', at);
        // Not found has to stay as it is: adding one would wrap to 0 and start again at the
        // beginning of the text.
        at = at == std::string::npos ? at : at + 1;
    }
    return at == std::string::npos ? std::string() : ass.substr(at);
}

// Releasing after each packet forces a reopen before the next one. Were the charset lost on the
// way, the second cue's Latin-1 byte would not come out as UTF-8.
TEST(DecoderFFMPEGSubtitle, CharsetSurvivesReleaseAndReopen) {
    const std::string path = Support::WriteFile("sdec-latin1.srt", kLatin1Srt);
    OpenedSubtitle subtitle = LoadSubtitle(path, WithCharset("ISO-8859-1"));
    ASSERT_TRUE(subtitle.Open());
    EXPECT_EQ(subtitle.decoder->m_charset, "ISO-8859-1");
    std::vector<std::string> texts;
    while (intrusive_ptr<IDataPacket> packet = subtitle.stream->Read()) {
        // Every packet after the first meets a released codec, reopened with the charset.
        if (intrusive_ptr<IDataSubtitle> event = subtitle.decoder->Decode(packet)) {
            texts.push_back(DialogueText(event->GetAVSubtitle()));
        }
        subtitle.decoder->ReleaseInternalData();
        EXPECT_TRUE(subtitle.decoder->m_released);
    }
    // The expected texts are UTF-8: the single byte e9 becomes c3 a9, and ef becomes c3 af.
    EXPECT_EQ(texts, (std::vector<std::string>{"Caf\xc3\xa9", "na\xc3\xafve"}));
}

TEST(DecoderFFMPEGSubtitle, NativeOrEmptyCharsetIsNeverHandedOver) {
    const std::string path = SourceSrt();
    for (const std::string& charset : {std::string("UTF-8"), std::string()}) {
        OpenedSubtitle subtitle = LoadSubtitle(path);
        ASSERT_TRUE(subtitle.Open());
        // The charset is replaced behind the decoder's back after the open, so a release and a
        // reopen are needed for the codec to be opened again under the new value.
        subtitle.decoder->m_charset = charset;
        subtitle.decoder->ReleaseInternalData();
        subtitle.decoder->ReopenDecoderIfNeeded();
        ASSERT_TRUE(avcodec_is_open(subtitle.Codec()));
        uint8_t* used = nullptr;
        ASSERT_GE(av_opt_get(subtitle.Codec(), "sub_charenc", 0, &used), 0);
        // The option may read back as null or as an empty string, and both mean that no charset
        // was set. The string is allocated by av_opt_get, so it is freed below.
        EXPECT_TRUE(used == nullptr || *used == '\0') << reinterpret_cast<char*>(used);
        av_free(used);
        EXPECT_EQ(av_dict_count(subtitle.decoder->m_options.get()), 0);
    }
}

// A null packet still goes through the reopening step, although it yields no event. Decoding the
// whole input afterwards shows that the reopened codec works and not merely that it is open.
TEST(DecoderFFMPEGSubtitle, NullPacketGivesNullAndReopensAReleasedCodec) {
    OpenedSubtitle subtitle = LoadSubtitle(SourceSrt());
    ASSERT_TRUE(subtitle.Open());
    subtitle.decoder->ReleaseInternalData();
    ASSERT_FALSE(avcodec_is_open(subtitle.Codec()));
    EXPECT_FALSE(subtitle.decoder->Decode(nullptr));
    EXPECT_FALSE(subtitle.decoder->m_released);
    EXPECT_TRUE(avcodec_is_open(subtitle.Codec()));
    // The reopened codec decodes.
    EXPECT_EQ(Support::DecodeAll(subtitle).size(), 3u);
}

TEST(DecoderFFMPEGSubtitle, NullDescriptionRaisesBeforeAnythingIsRead) {
    // No input is loaded, as the exception has to come from the null description alone.
    Support::TestSubtitleDecoder decoder;
    try {
        decoder.Open(nullptr);
        FAIL() << "no exception";
    } catch (const FilterException& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        // The lookup returns null when the exception carries no such entry, so this guards the
        // dereference below.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*text, "Input codec format is null");
        EXPECT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
    }
    // The failed open leaves the decoder without a codec.
    EXPECT_EQ(decoder.m_codec, nullptr);
}

// Covers a description in which the charset entry is absent, not just empty: the decoder then has
// to end up with an empty charset and still open.
TEST(DecoderFFMPEGSubtitle, DescriptionWithoutCharsetOpensAndNamesTheCodec) {
    OpenedSubtitle subtitle = LoadSubtitle(SourceSrt());
    // Works on a clone, so the format that came with the loaded input keeps its charset entry.
    intrusive_ptr<Conf::IFormatCodecSubtitle> format = subtitle.format->Clone();
    const Core::Property original = format->m_properties;
    // The property tree is rebuilt under its old name, with each child added back except the
    // charset.
    format->m_properties = Core::Property(original.GetName());
    for (const Core::Property& child : original.GetChildren()) {
        if (child.GetName() != Conf::IFormatCodecSubtitle::TAG_CHARSET_ENCODING) {
            format->m_properties.Add(child);
        }
    }
    subtitle.format = format;
    ASSERT_TRUE(subtitle.Open());
    EXPECT_EQ(subtitle.decoder->m_charset, "");
    const std::string id = subtitle.decoder->GetImplId();
    // Seven characters are a space and "subrip"; what comes before them in the id is not checked.
    EXPECT_EQ(id.substr(id.size() - 7), " subrip");
    // A text codec has no DVB frame size, so the width stays 0.
    EXPECT_EQ(subtitle.decoder->m_dvbWidth, 0);
}

// ---- bitmap subtitles ----

// A diamond of outline 1 around fill 2 on background 0, so that the corners of the box that the
// DVD decoder crops to are background.
Bitmap Diamond(int size, const std::vector<uint32_t>& palette) {
    // Distances are counted as steps along x plus steps along y. For size 41 the centre is 20: up
    // to 15 steps is fill, 16 to 18 is outline, and beyond that is background. The shape therefore
    // spans 2 to 38 both ways, with a single outline pixel at each tip.
    Bitmap bitmap = FilledBitmap(size, size, 0, palette);
    const int c = size / 2;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const int d = std::abs(x - c) + std::abs(y - c);
            if (d <= c - 2) {
                bitmap.pixels[static_cast<size_t>(y) * size + x] = d <= c - 5 ? 2 : 1;
            }
        }
    }
    return bitmap;
}

// The first plane holds one palette index per pixel, in rows of linesize bytes, and the second
// holds the palette as 32-bit colours. Nothing is range-checked, so the point has to lie within
// the rectangle. The copy avoids reading through a misaligned pointer.
uint32_t ColourAt(const AVSubtitleRect& rect, int x, int y) {
    const uint8_t index = rect.data[0][static_cast<size_t>(y) * rect.linesize[0] + x];
    uint32_t colour = 0;
    std::memcpy(&colour, rect.data[1] + 4 * index, 4);
    return colour;
}

// The drawn greys are there to be replaced: whatever the source palette says, the background has
// to come out transparent, the outline black and the fill white.
TEST(DecoderFFMPEGSubtitle, DvdPaletteBecomesTransparentBlackWhite) {
    std::vector<BitmapEvent> events(2);
    for (size_t i = 0; i < events.size(); ++i) {
        // Gives starts of 500 and 2000 ms, which leaves half a second between the two events of
        // one second.
        events[i].startMs = 500 + 1500 * static_cast<int64_t>(i);
        events[i].durationMs = 1000;
        events[i].bitmap = Diamond(41, {0x00000000, 0xFF303030, 0xFFE0E0E0, 0xFF808080});
        events[i].bitmap.x = 100;
        events[i].bitmap.y = 400;
    }
    // dvdsub events drawn here, in Matroska next to 720 x 576 mpeg2video (2 pictures a second).
    const std::string path = Support::MakeBitmapSubtitles(
        "sdec-dvd.mkv", "matroska", AV_CODEC_ID_DVD_SUBTITLE, 720, 576, 720, 576, 4, events);
    ASSERT_FALSE(path.empty());
    OpenedSubtitle subtitle = LoadSubtitle(path);
    ASSERT_TRUE(subtitle.Open());
    const std::vector<intrusive_ptr<IDataSubtitle>> decoded = Support::DecodeAll(subtitle);
    ASSERT_EQ(decoded.size(), events.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        const AVSubtitle& event = decoded[i]->GetAVSubtitle();
        // DVD display times come in steps of 1024 / 90000 s.
        EXPECT_NEAR(decoded[i]->GetTime(), events[i].startMs * 1000, 12000) << i;
        // The tolerance is one such step, about 11378 us, rounded up.
        EXPECT_NEAR(decoded[i]->GetDuration(), events[i].durationMs * 1000, 12000) << i;
        ASSERT_EQ(event.num_rects, 1u);
        const AVSubtitleRect& rect = *event.rects[0];
        ASSERT_EQ(rect.nb_colors, 4);
        // Rules out an empty or tiny rectangle before pixels are read at its corners and centre.
        ASSERT_GT(rect.w, 10);
        ASSERT_GT(rect.h, 10);
        EXPECT_EQ(ColourAt(rect, 0, 0), 0x00000000u);
        EXPECT_EQ(ColourAt(rect, rect.w - 1, rect.h - 1), 0x00000000u);
        // The middle of the top row is the upper tip of the diamond, which is outline.
        EXPECT_EQ(ColourAt(rect, rect.w / 2, 0), 0xFF000000u);
        EXPECT_EQ(ColourAt(rect, rect.w / 2, rect.h / 2), 0xFFFFFFFFu);
    }
}

// Three nested areas of different colours, the same in both events. The caller chooses the
// position because that is what the rescaling has to move.
std::vector<BitmapEvent> DvbEvents(int x, int y) {
    std::vector<BitmapEvent> events(2);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].startMs = 1000 + 2000 * static_cast<int64_t>(i);
        events[i].durationMs = 1500;
        events[i].bitmap = FilledBitmap(100, 50, 0, {0xFF000000, 0xFFFFFFFF, 0xFF0000FF});
        FillBox(events[i].bitmap, 10, 10, 90, 40, 1);
        FillBox(events[i].bitmap, 20, 20, 80, 30, 2);
        events[i].bitmap.x = x;
        events[i].bitmap.y = y;
    }
    return events;
}

struct DvbInput {
    const char* name;
    const char* file;
    int encoderWidth;  // a display definition of this size; 0: none
    int encoderHeight;
    int x, y;  // where the bitmap is drawn
    // The rectangle expected after decoding. From 720 x 576 to 1920 x 1080 the exact results are x
    // 826.7, y 375, width 266.7 and height 93.75; the table holds the nearest even numbers, 826,
    // 376, 266 and 94. With a 1080-line display definition nothing changes.
    int newX, newY, newW, newH;
};

std::ostream& operator<<(std::ostream& out, const DvbInput& input) {
    return out << input.name;
}

// dvbsub events drawn here, in MPEG-TS next to 1920 x 1080 mpeg2video: the description asks for
// 1920 x 1080.
const DvbInput kDvbInputs[] = {
    {"NoDisplayDefinition", "sdec-dvb-576.ts", 0, 0, 310, 200, 826, 376, 266, 94},
    {"DisplayDefinition1080", "sdec-dvb-1080.ts", 1920, 1080, 310, 200, 310, 200, 100, 50},
};

class DvbInputTest : public ::testing::TestWithParam<DvbInput> {};

// The same bitmap is encoded with and without a display definition. Only without one does the
// decoder have to scale from the default frame to the described size, so the two cases separate
// scaling from passing through.
TEST_P(DvbInputTest, RescalesFromTheReferenceFrameAndCapsTheDisplayTime) {
    const DvbInput& input = GetParam();
    const std::vector<BitmapEvent> events = DvbEvents(input.x, input.y);
    const std::string path = Support::MakeBitmapSubtitles(
        input.file, "mpegts", AV_CODEC_ID_DVB_SUBTITLE, input.encoderWidth, input.encoderHeight,
        1920, 1080, 5, events);
    ASSERT_FALSE(path.empty());
    OpenedSubtitle subtitle = LoadSubtitle(path);
    ASSERT_TRUE(subtitle.Open());
    // Taken from the description at open, so it is known before any packet is decoded.
    EXPECT_EQ(subtitle.decoder->m_dvbWidth, 1920);
    EXPECT_EQ(subtitle.decoder->m_dvbHeight, 1080);
    const std::vector<intrusive_ptr<IDataSubtitle>> decoded = Support::DecodeAll(subtitle);
    ASSERT_EQ(decoded.size(), events.size());
    // libavcodec states the frame it placed the rectangles in: the display definition's, else the
    // reference frame.
    EXPECT_EQ(subtitle.Codec()->width, input.encoderWidth > 0 ? input.encoderWidth : 720);
    EXPECT_EQ(subtitle.Codec()->height, input.encoderHeight > 0 ? input.encoderHeight : 576);
    for (size_t i = 0; i < decoded.size(); ++i) {
        // The encoder writes a page time-out of 30 s.
        EXPECT_NEAR(decoded[i]->GetTime(), events[i].startMs * 1000, 1000) << i;
        // The drawn duration of 1500 ms does not appear here: the long time-out in the stream is
        // cut to three seconds.
        EXPECT_EQ(decoded[i]->GetDuration(), 3000000) << i;
        const AVSubtitle& event = decoded[i]->GetAVSubtitle();
        ASSERT_EQ(event.num_rects, 1u);
        const AVSubtitleRect& rect = *event.rects[0];
        EXPECT_EQ(rect.x, input.newX) << i;
        EXPECT_EQ(rect.y, input.newY) << i;
        EXPECT_EQ(rect.w, input.newW) << i;
        EXPECT_EQ(rect.h, input.newH) << i;
        // Rows may be padded, so the line size can exceed the width but has to hold it.
        EXPECT_GE(rect.linesize[0], rect.w);
        EXPECT_LE(rect.nb_colors, 256);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DvbInputTest, ::testing::ValuesIn(kDvbInputs),
                         [](const ::testing::TestParamInfo<DvbInput>& info) {
                             return std::string(info.param.name);
                         });

TEST(DecoderFFMPEGSubtitle, DvbRescaleOfManyColoursKeeps256Entries) {
    std::vector<uint32_t> palette;
    for (uint32_t i = 0; i < 256; ++i) {
        // Each index gets its own colour: the low four bits choose red, the high four choose
        // green, and blue is fixed. Index 17, for example, is 0xFF101040.
        palette.push_back(0xFF000000u | ((i % 16) * 16) << 16 | ((i / 16) * 16) << 8 | 0x40);
    }
    BitmapEvent event;
    event.startMs = 1000;
    event.durationMs = 1000;
    event.bitmap = FilledBitmap(32, 32, 0, palette);
    for (int i = 0; i < 32 * 32; ++i) {
        // As 37 is odd, any 256 pixels in a row use each index once, so the 1024 pixels use the
        // whole palette and neighbours differ strongly in colour. Scaling such a picture can blend
        // far more colours than a palette holds.
        event.bitmap.pixels[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 37) & 0xff);
    }
    const std::string path = Support::MakeBitmapSubtitles(
        "sdec-dvb-256.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 0, 0, 1920, 1080, 3, {event});
    ASSERT_FALSE(path.empty());
    OpenedSubtitle subtitle = LoadSubtitle(path);
    ASSERT_TRUE(subtitle.Open());
    const std::vector<intrusive_ptr<IDataSubtitle>> decoded = Support::DecodeAll(subtitle);
    // Has to stop the test when there is no event, as the first one is read next.
    ASSERT_EQ(decoded.size(), 1u);
    const AVSubtitleRect& rect = *decoded[0]->GetAVSubtitle().rects[0];
    // 32 pixels scale to 85.3 across and exactly 60 down; the width is expected at the nearest
    // even number.
    EXPECT_EQ(rect.w, 86);
    EXPECT_EQ(rect.h, 60);
    EXPECT_EQ(rect.nb_colors, 256);
}

// Two sets show a bitmap and two have none. A set without one still has to produce an event,
// because that empty event is what takes the picture off the screen.
TEST(DecoderFFMPEGSubtitle, PgsEventsLastThreeSecondsClearingOnesIncluded) {
    Bitmap shown = FilledBitmap(64, 20, 0, {0x00000000, 0xFFFFFFFF, 0xFF000000});
    FillBox(shown, 4, 4, 60, 16, 1);
    FillBox(shown, 8, 8, 56, 12, 2);
    shown.x = 600;
    shown.y = 900;
    // Sets 1 and 3 keep their default empty bitmap, which is how the loop below tells a clearing
    // set from a showing one.
    std::vector<Support::PgsDisplaySet> sets(4);
    sets[0].startMs = 1000;
    sets[0].bitmap = shown;
    sets[1].startMs = 2000;  // clears
    sets[2].startMs = 3500;
    sets[2].bitmap = shown;
    sets[3].startMs = 4000;  // clears
    const std::string path = Support::MakePgsFile("sdec-pgs.sup", 1920, 1080, sets);
    OpenedSubtitle subtitle = LoadSubtitle(path);
    ASSERT_TRUE(subtitle.Open());
    const std::vector<intrusive_ptr<IDataSubtitle>> decoded = Support::DecodeAll(subtitle);
    ASSERT_EQ(decoded.size(), sets.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        // The host's timeline starts at the first display set.
        EXPECT_EQ(decoded[i]->GetTime(), (sets[i].startMs - sets[0].startMs) * 1000) << i;
        // The duration is fixed and does not reach only to the next set: the first picture is
        // cleared after one second and still states three.
        EXPECT_EQ(decoded[i]->GetDuration(), 3000000) << i;
        const AVSubtitle& event = decoded[i]->GetAVSubtitle();
        if (sets[i].bitmap.pixels.empty()) {
            EXPECT_EQ(event.num_rects, 0u) << i;
            // A clearing event has no rectangle, so the checks below would read past the end of
            // the list.
            continue;
        }
        ASSERT_EQ(event.num_rects, 1u) << i;
        const AVSubtitleRect& rect = *event.rects[0];
        EXPECT_EQ(rect.x, 600);
        EXPECT_EQ(rect.y, 900);
        EXPECT_EQ(rect.w, 64);
        EXPECT_EQ(rect.h, 20);
        // Row 10, column 30 lies in the inner box, which spans 8 to 56 across and 8 to 12 down, so
        // the drawn index 2 has to survive decoding.
        EXPECT_EQ(rect.data[0][10 * rect.linesize[0] + 30], 2);
    }
}

}  // namespace
}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
