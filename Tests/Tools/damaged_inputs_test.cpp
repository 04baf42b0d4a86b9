// Damaged inputs through the whole host path (demuxer, plug-in, tool). Each case states the
// outcome: the tool decodes what it can and every video and audio stream it delivers is a
// timeline without holes from 0, or it refuses the input (exit status 2) or reports a decode
// failure (exit status 1) with the plug-in's exception. None may crash or hang. The sanitizer
// build runs the same table with an instrumented tool, so a stray read or write in any layer fails
// the case. Findings of the fuzz targets (Fuzz/) that a file can carry are rows here too.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tests/Proc/Codecs/Decoders.ff/SubtitleTestSupport.h"
#include "Tests/Support/TestMedia.h"

using Yoruna::Test::MakeMedia;
using Yoruna::Test::MediaDir;
using Yoruna::Test::RunCommand;

namespace {

namespace Support = Yoruna::Test;

typedef std::function<void(std::string&)> Damage;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Damage Truncate(double fraction) {
    return
        [fraction](std::string& data) { data.resize(static_cast<size_t>(data.size() * fraction)); };
}

// Flips bits of one byte in every `stride` after `from`, with a fixed pattern.
Damage Corrupt(size_t from, size_t stride) {
    return [from, stride](std::string& data) {
        uint32_t state = 12345;
        for (size_t i = from; i < data.size(); i += stride) {
            state = state * 1103515245u + 12345u;
            data[i] = static_cast<char>(data[i] ^ (1 + (state >> 24) % 255));
        }
    };
}

Damage Zero(double at, size_t length) {
    return [at, length](std::string& data) {
        const size_t start = static_cast<size_t>(data.size() * at);
        for (size_t i = start; i < data.size() && i < start + length; ++i) {
            data[i] = 0;
        }
    };
}

// What the tool must do with a damaged input.
enum Outcome {
    kGapless = 0,      // exit 0; every video and audio stream a timeline without holes from 0
    kDecodeError = 1,  // exit 1: the plug-in's exception reached the tool
    kRefused = 2,      // exit 2: the demuxer cannot open the input
};

struct DamagedCase {
    const char* name;
    const char* source;  // file name of a generated input below
    Damage damage;
    Outcome outcome;
};

// ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -bf 2 -g 12
//        -pix_fmt yuv420p damaged-src.<ext>   (mp4 also with -movflags +faststart)
std::string VideoSource(const std::string& name) {
    const std::string common =
        "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -bf 2 -g 12 "
        "-pix_fmt yuv420p";
    if (name == "damaged-src-faststart.mp4") {
        return MakeMedia(name, common + " -movflags +faststart");
    }
    return MakeMedia(name, common);
}

// Subtitle streams next to 1 s of h264 (160x120, 25 fps), each of whose packets is garbage:
// ffmpeg's noise filter replaces every byte.
//   ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -i damaged-sub.srt -map 0 -map 1
//          -c:v libx264 -pix_fmt yuv420p -c:s <codec> -bsf:s noise=amount=1 <name>
std::string GarbageTextSubtitles(const std::string& name, const std::string& codec) {
    const std::string srt =
        Support::WriteFile("damaged-sub.srt",
                           "1\n00:00:00,000 --> 00:00:00,400\n<i>One</i> line\n\n"
                           "2\n00:00:00,500 --> 00:00:00,900\nTwo\nlines\n\n");
    return MakeMedia(name, "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -i '" + srt +
                               "' -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -c:s " + codec +
                               " -bsf:s noise=amount=1");
}

// Two four-colour events drawn by the test, as dvdsub or dvbsub with libavcodec's encoders.
std::vector<Support::BitmapEvent> BitmapEvents(int x, int y, int w, int h) {
    std::vector<Support::BitmapEvent> events(2);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].startMs = 200 + 1000 * static_cast<int64_t>(i);
        events[i].durationMs = 600;
        events[i].bitmap =
            Support::FilledBitmap(w, h, 0, {0x00000000, 0xFF202020, 0xFFE0E0E0, 0xFF808080});
        Support::FillBox(events[i].bitmap, 2, 2, w - 2, h - 2, 1);
        Support::FillBox(events[i].bitmap, 4, 4, w - 4, h - 4, 2);
        events[i].bitmap.x = x;
        events[i].bitmap.y = y;
    }
    return events;
}

// The same bytes with every packet of the subtitle streams garbage:
//   ffmpeg -i <source> -map 0 -c copy -bsf:s noise=amount=1 <name>
std::string WithGarbageSubtitles(const std::string& name, const std::string& source,
                                 const std::string& format) {
    if (source.empty()) {
        return source;
    }
    return MakeMedia(name, "-i '" + source + "' -map 0 -c copy -bsf:s noise=amount=1 -f " + format);
}

std::vector<Support::PgsDisplaySet> PgsSets() {
    Support::Bitmap shown = Support::FilledBitmap(64, 20, 0, {0x00000000, 0xFFFFFFFF, 0xFF000000});
    Support::FillBox(shown, 4, 4, 60, 16, 1);
    shown.x = 600;
    shown.y = 900;
    std::vector<Support::PgsDisplaySet> sets(3);
    sets[0].startMs = 100;
    sets[0].bitmap = shown;
    sets[1].startMs = 600;  // clears
    sets[2].startMs = 900;
    sets[2].bitmap = shown;
    return sets;
}

// ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 <args> <name>
std::string AudioSource(const std::string& name, const std::string& args) {
    return MakeMedia(name, "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 " + args);
}

// The generated inputs by file name.
std::string Source(const std::string& name) {
    if (name == "damaged-aac.m4a") {
        return AudioSource(name, "-c:a aac -movflags +faststart");
    }
    if (name == "damaged-mp3.mp3") {
        return AudioSource(name, "-c:a libmp3lame");
    }
    if (name == "damaged-flac.flac") {
        return AudioSource(name, "-c:a flac");
    }
    if (name == "damaged-opus.ogg") {
        return AudioSource(name, "-c:a libopus");
    }
    if (name == "damaged-pcm.wav") {
        return AudioSource(name, "-c:a pcm_s16le -ac 2");
    }
    if (name == "damaged-far-times.mkv") {
        // Times near the 64-bit limit: the input starts 9e18 us (285,000 years) in.
        //   ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2
        //          -c:v libx264 -pix_fmt yuv420p -g 10 -c:a aac -output_ts_offset 9000000000000
        //          -cluster_time_limit 200 -write_crc32 0 damaged-far-times.mkv
        return MakeMedia(name,
                         "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                         "sine=duration=2 -c:v libx264 -pix_fmt yuv420p -g 10 -c:a aac "
                         "-output_ts_offset 9000000000000 -cluster_time_limit 200 -write_crc32 0");
    }
    if (name == "damaged-subrip.mkv") {
        return GarbageTextSubtitles(name, "srt");
    }
    if (name == "damaged-ass.mkv") {
        return GarbageTextSubtitles(name, "ass");
    }
    if (name == "damaged-webvtt.mkv") {
        return GarbageTextSubtitles(name, "webvtt");
    }
    if (name == "damaged-mov_text.mp4") {
        return GarbageTextSubtitles(name, "mov_text");
    }
    if (name == "damaged-dvdsub.mkv") {
        return WithGarbageSubtitles(
            name,
            Support::MakeBitmapSubtitles("damaged-dvdsub-src.mkv", "matroska",
                                         AV_CODEC_ID_DVD_SUBTITLE, 720, 576, 720, 576, 2,
                                         BitmapEvents(100, 400, 40, 16)),
            "matroska");
    }
    if (name == "damaged-dvbsub.ts") {
        return WithGarbageSubtitles(name,
                                    Support::MakeBitmapSubtitles(
                                        "damaged-dvbsub-src.ts", "mpegts", AV_CODEC_ID_DVB_SUBTITLE,
                                        720, 576, 720, 576, 2, BitmapEvents(100, 400, 40, 16)),
                                    "mpegts");
    }
    if (name == "damaged-dvb-beyond-frame.ts") {
        // A 700 x 200 event at (600, 500) of a 720 x 576 display, shown over 1280 x 720 video.
        return Support::MakeBitmapSubtitles(name, "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 720, 576,
                                            1280, 720, 2, BitmapEvents(600, 500, 700, 200));
    }
    if (name == "damaged-dvb-one-pixel-display.ts") {
        // A display definition one pixel wide with 300-pixel events (fuzz finding: the rescale
        // to 1280 x 720 made them 384,000 pixels wide).
        return Support::MakeBitmapSubtitles(name, "mpegts", AV_CODEC_ID_DVB_SUBTITLE, 1, 576, 1280,
                                            720, 2, BitmapEvents(0, 400, 300, 20));
    }
    if (name == "damaged-pgs.sup") {
        return Support::MakePgsFile(name, 1920, 1080, PgsSets());
    }
    return VideoSource(name);
}

// A PGS file whose windows are a quarter of their objects' size: halves the width and height of
// every window definition segment (type 0x17: count, then per window id, x, y, w, h).
void ShrinkPgsWindows(std::string& data) {
    for (size_t at = 0; at + 13 <= data.size();) {
        if (data[at] != 'P' || data[at + 1] != 'G') {
            return;
        }
        const uint8_t type = static_cast<uint8_t>(data[at + 10]);
        const size_t size =
            (static_cast<uint8_t>(data[at + 11]) << 8) | static_cast<uint8_t>(data[at + 12]);
        const size_t payload = at + 13;
        if (type == 0x17 && payload + 1 <= data.size()) {
            const unsigned windows = static_cast<uint8_t>(data[payload]);
            for (unsigned w = 0; w < windows; ++w) {
                const size_t field = payload + 1 + 9 * w + 5;
                for (size_t f = field; f < field + 4 && f + 1 < data.size(); f += 2) {
                    const unsigned value =
                        ((static_cast<uint8_t>(data[f]) << 8) | static_cast<uint8_t>(data[f + 1])) /
                        2;
                    data[f] = static_cast<char>(value >> 8);
                    data[f + 1] = static_cast<char>(value & 0xff);
                }
            }
        }
        at = payload + size;
    }
}

void Keep(std::string&) {}

// Writes a little-endian field of the WAV header (channels at 22, sample rate at 24).
Damage WavField(size_t offset, uint32_t value, size_t bytes) {
    return [offset, value, bytes](std::string& data) {
        for (size_t i = 0; i < bytes && offset + i < data.size(); ++i) {
            data[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
}

// A WAV header (16-bit stereo) that states another rate, its byte rate (at 28) to match.
Damage WavRate(uint32_t rate) {
    return [rate](std::string& data) {
        WavField(24, rate, 4)(data);
        WavField(28, rate * 4, 4)(data);
    };
}

// Moves the Matroska clusters that `which(cluster, count)` picks by `deltaMs`: each cluster's
// first child is its timestamp (no CRC elements), of the width that a far start time gives it.
Damage ShiftClusters(std::function<bool(int, int)> which, int64_t deltaMs) {
    return [which, deltaMs](std::string& data) {
        const std::string id = "\x1f\x43\xb6\x75";
        std::vector<size_t> clusters;
        for (size_t at = data.find(id); at != std::string::npos; at = data.find(id, at + 4)) {
            clusters.push_back(at);
        }
        const int count = static_cast<int>(clusters.size());
        for (int cluster = 0; cluster < count; ++cluster) {
            size_t field = clusters[static_cast<size_t>(cluster)] + 4;
            if (!which(cluster, count) || field >= data.size()) {
                continue;
            }
            const uint8_t first = static_cast<uint8_t>(data[field]);
            int length = 1;
            while (length < 8 && (first & (0x80 >> (length - 1))) == 0) {
                ++length;
            }
            field += length;
            if (field + 2 > data.size() || static_cast<uint8_t>(data[field]) != 0xe7) {
                continue;
            }
            const size_t size = static_cast<uint8_t>(data[field + 1]) & 0x7f;
            const size_t value = field + 2;
            if (size == 0 || size > 8 || value + size > data.size()) {
                continue;
            }
            uint64_t time = 0;
            for (size_t i = 0; i < size; ++i) {
                time = (time << 8) | static_cast<uint8_t>(data[value + i]);
            }
            time += static_cast<uint64_t>(deltaMs);
            for (size_t i = 0; i < size; ++i) {
                data[value + size - 1 - i] = static_cast<char>((time >> (8 * i)) & 0xff);
            }
        }
    };
}

const int64_t kYearMs = 31557600000;

// Per stream of the tool's framemd5 output: its media type and its items' start and duration.
struct Timeline {
    std::string mediaType;
    std::vector<std::pair<long long, long long>> items;
};

std::map<int, Timeline> ParseFramemd5(const std::string& text) {
    std::map<int, Timeline> streams;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int stream = -1;
        char type[32] = {0};
        long long dts = 0;
        long long pts = 0;
        long long duration = 0;
        if (std::sscanf(line.c_str(), "#media_type %d: %31s", &stream, type) == 2) {
            streams[stream].mediaType = type;
        } else if (line[0] != '#' && std::sscanf(line.c_str(), "%d, %lld, %lld, %lld", &stream,
                                                 &dts, &pts, &duration) == 4) {
            streams[stream].items.emplace_back(pts, duration);
        }
    }
    return streams;
}

// Every video and audio stream of the tool's report that delivered items starts at 0 (the
// checksums cover what the tool writes of each item; the report covers every stream).
void ExpectStreamsFromZero(const std::string& text) {
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << text.substr(0, 400);
    for (const nlohmann::json& stream : report["streams"]) {
        const std::string media = stream.value("media", "");
        if ((media == "video" || media == "audio") && stream.value("items", 0) > 0) {
            EXPECT_EQ(stream["first_start"], 0) << stream.dump();
        }
    }
}

// Every video and audio stream starts at 0 and each item starts where the one before it ended
// (audio rows count samples).
void ExpectGaplessFromZero(const std::string& framemd5) {
    for (const auto& [index, timeline] : ParseFramemd5(framemd5)) {
        if (timeline.mediaType != "video" && timeline.mediaType != "audio") {
            continue;
        }
        ASSERT_FALSE(timeline.items.empty()) << "stream " << index;
        EXPECT_EQ(timeline.items.front().first, 0) << "stream " << index;
        for (size_t i = 1; i < timeline.items.size(); ++i) {
            const auto& before = timeline.items[i - 1];
            ASSERT_EQ(timeline.items[i].first, before.first + before.second)
                << "stream " << index << " item " << i << " at " << timeline.items[i].first
                << ", the one before ends at " << before.first + before.second;
        }
    }
}

class DamagedInputTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedInputTest, DecodesWhatItCanAndExitsCleanly) {
    const DamagedCase& c = GetParam();
    const std::string source = Source(c.source);
    ASSERT_FALSE(source.empty());
    std::string data = Read(source);
    c.damage(data);
    const std::string extension = std::filesystem::path(source).extension().string();
    const std::string damaged =
        Yoruna::Test::WriteFile(std::string("damaged-") + c.name + extension, data);

    int status = -1;
    // A hang fails the case through timeout's exit status 124. The checksums go to a file, the
    // diagnostics stay on the output.
    const std::string framemd5 = damaged + ".framemd5";
    const std::string report = damaged + ".json";
    const std::string output = RunCommand(
        "timeout 120 " + std::string(YORUNA_BIN_DIR) + "/yoruna-decode --quiet " + "--framemd5 '" +
            framemd5 + "' --report '" + report + "' '" + damaged + "' 2>&1",
        &status);
    ASSERT_EQ(status, static_cast<int>(c.outcome)) << output.substr(0, 4000);
    if (c.outcome == kGapless) {
        ExpectGaplessFromZero(Read(framemd5));
        ExpectStreamsFromZero(Read(report));
    } else {
        EXPECT_NE(output.find_first_not_of(" \n"), std::string::npos) << "no diagnostic";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedInputTest,
    ::testing::Values(
        DamagedCase{"MkvCutInHalf", "damaged-src.mkv", Truncate(0.5), kGapless},
        DamagedCase{"MkvCutEarly", "damaged-src.mkv", Truncate(0.1), kGapless},
        DamagedCase{"MkvSparseBitFlips", "damaged-src.mkv", Corrupt(4096, 997), kGapless},
        DamagedCase{"MkvDenseBitFlips", "damaged-src.mkv", Corrupt(4096, 31), kGapless},
        DamagedCase{"MkvZeroedMiddle", "damaged-src.mkv", Zero(0.4, 65536), kGapless},
        DamagedCase{"TsSparseBitFlips", "damaged-src.ts", Corrupt(1024, 499), kGapless},
        DamagedCase{"TsCutInHalf", "damaged-src.ts", Truncate(0.5), kGapless},
        DamagedCase{"Mp4FaststartCutInHalf", "damaged-src-faststart.mp4", Truncate(0.5), kGapless},
        DamagedCase{"Mp4IndexAtEndCut", "damaged-src.mp4", Truncate(0.5), kRefused},
        DamagedCase{"MkvGarbageHeader", "damaged-src.mkv", Corrupt(0, 1), kRefused},
        // A subtitle stream of garbage packets for each subtitle codec, next to video.
        DamagedCase{"SubripGarbage", "damaged-subrip.mkv", Keep, kGapless},
        DamagedCase{"AssGarbage", "damaged-ass.mkv", Keep, kGapless},
        DamagedCase{"WebvttGarbage", "damaged-webvtt.mkv", Keep, kGapless},
        DamagedCase{"MovTextGarbage", "damaged-mov_text.mp4", Keep, kGapless},
        DamagedCase{"DvdsubGarbage", "damaged-dvdsub.mkv", Keep, kGapless},
        DamagedCase{"DvbsubGarbage", "damaged-dvbsub.ts", Keep, kGapless},
        DamagedCase{"PgsBitFlips", "damaged-pgs.sup", Corrupt(13, 7), kGapless},
        // Bitmaps that do not fit where they are shown.
        DamagedCase{"DvbEventBeyondTheFrame", "damaged-dvb-beyond-frame.ts", Keep, kGapless},
        DamagedCase{"PgsObjectLargerThanItsWindow", "damaged-pgs.sup", ShrinkPgsWindows, kGapless},
        DamagedCase{"DvbDisplayOnePixelWide", "damaged-dvb-one-pixel-display.ts", Keep, kGapless},
        // Audio: cut and bit-flipped streams of each codec.
        DamagedCase{"AacCutInHalf", "damaged-aac.m4a", Truncate(0.5), kGapless},
        DamagedCase{"AacBitFlips", "damaged-aac.m4a", Corrupt(2048, 499), kGapless},
        DamagedCase{"Mp3CutInHalf", "damaged-mp3.mp3", Truncate(0.5), kGapless},
        DamagedCase{"Mp3BitFlips", "damaged-mp3.mp3", Corrupt(2048, 499), kGapless},
        DamagedCase{"FlacCutInHalf", "damaged-flac.flac", Truncate(0.5), kGapless},
        DamagedCase{"FlacBitFlips", "damaged-flac.flac", Corrupt(2048, 499), kGapless},
        DamagedCase{"OpusCutInHalf", "damaged-opus.ogg", Truncate(0.5), kGapless},
        DamagedCase{"OpusBitFlips", "damaged-opus.ogg", Corrupt(4096, 997), kGapless},
        // A description no decoder can work with: the demuxer or the decoder refuses it.
        DamagedCase{"WavZeroSampleRate", "damaged-pcm.wav", WavField(24, 0, 4), kRefused},
        DamagedCase{"WavNoChannels", "damaged-pcm.wav", WavField(22, 0, 2), kDecodeError},
        DamagedCase{"Wav255Channels", "damaged-pcm.wav", WavField(22, 255, 2), kDecodeError},
        // Fuzz finding: a rate of 2^31 Hz made blocks of a gigabyte; 768 kHz decodes.
        DamagedCase{"WavRateNear2To31", "damaged-pcm.wav", WavField(24, 0x7fffffff, 4),
                    kDecodeError},
        DamagedCase{"WavRate768k", "damaged-pcm.wav", WavRate(768000), kGapless},
        // Every third cluster 1e15 ms (31,000 years) early: the times jump back and forth.
        DamagedCase{
            "TimesNearTheLimitJumpingBackAndForth", "damaged-far-times.mkv",
            ShiftClusters([](int cluster, int) { return cluster % 3 == 1; }, -1000000000000000),
            kGapless},
        // Times a year ahead: the stream's end lies a year after its audio and pictures (fuzz
        // finding: audio padded the year with silence, pictures in 40 ms copies).
        DamagedCase{
            "LastClusterAYearAhead", "damaged-far-times.mkv",
            ShiftClusters([](int cluster, int count) { return cluster == count - 1; }, kYearMs),
            kGapless},
        DamagedCase{
            "SecondHalfAYearAhead", "damaged-far-times.mkv",
            ShiftClusters([](int cluster, int count) { return cluster >= count / 2; }, kYearMs),
            kGapless}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

}  // namespace
