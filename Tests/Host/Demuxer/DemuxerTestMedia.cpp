#include "Tests/Host/Demuxer/DemuxerTestMedia.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "Tests/Support/TestMedia.h"

namespace Yoruna {
namespace Test {

namespace {

// Gives 100 frames with keyframes at most 25 frames, or one second, apart. The B-frames make
// decoding order differ from display order, so pts and dts are not interchangeable.
const char* const kAvSources =
    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 "
    "-f lavfi -i sine=frequency=440:duration=4 -c:v libx264 -g 25 -bf 2 -c:a aac";

typedef std::map<std::string, std::string> Fields;

// One line of ffprobe's compact output: key=value|key=value|...
Fields ParseLine(const std::string& line) {
    Fields fields;
    std::istringstream in(line);
    std::string item;
    while (std::getline(in, item, '|')) {
        // Only the first equals sign splits, so a=b=c gives key a with value b=c. An item without
        // one is skipped.
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            fields[item.substr(0, eq)] = item.substr(eq + 1);
        }
    }
    return fields;
}

std::vector<Fields> RunProbe(const std::string& args, const std::string& path) {
    int status = 0;
    // p=0 drops the section name that would otherwise start each line, so the first item is a
    // plain key=value too. The path stands in single quotes for the shell and must not contain one
    // itself.
    const std::string output =
        RunCommand("ffprobe -v error " + args + " -of compact=p=0 '" + path + "'", &status);
    // Marks the test as failed but carries on, so callers may get few lines or none.
    EXPECT_EQ(status, 0) << "ffprobe " << args << " " << path;
    std::vector<Fields> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(ParseLine(line));
        }
    }
    return lines;
}

// "1.480000" or "-0.023220" in microseconds, exactly as printed; AV_NOPTS_VALUE for "N/A".
avTime ParseSeconds(const Fields& fields, const std::string& key) {
    const auto found = fields.find(key);
    if (found == fields.end() || found->second == "N/A" || found->second.empty()) {
        return AV_NOPTS_VALUE;
    }
    std::string text = found->second;
    // The sign is taken off first because a whole part of "-0" would parse as 0 and lose it.
    // "-0.023220" becomes 0 and 23220, and the result is negated to -23220.
    const bool negative = text[0] == '-';
    if (negative) {
        text = text.substr(1);
    }
    const size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Exactly six digits make the fraction a count of microseconds: "1.48" gives 480000, so
    // 1480000 in all. Working in integers avoids the rounding of a double.
    fraction.resize(6, '0');
    const avTime value = std::stoll(whole) * 1000000 + std::stoll(fraction);
    return negative ? -value : value;
}

// Treats absent values as ParseSeconds does, but the caller chooses the substitute, since an
// index, a timestamp and a size each need a different one.
int64_t ParseInteger(const Fields& fields, const std::string& key, int64_t otherwise) {
    const auto found = fields.find(key);
    if (found == fields.end() || found->second == "N/A" || found->second.empty()) {
        return otherwise;
    }
    return std::stoll(found->second);
}

}  // namespace

std::string AvMp4() {
    return MakeMedia("demuxer-av.mp4", kAvSources);
}

std::string AvTs() {
    return MakeMedia("demuxer-av.ts", kAvSources);
}

std::string StillPng() {
    return MakeMedia("demuxer-still.png", "-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1");
}

std::string CoverMp3() {
    const std::string cover = StillPng();
    // The picture is a video stream marked attached_pic, so the file has a video stream that is
    // only cover art.
    return MakeMedia("demuxer-cover.mp3", "-f lavfi -i sine=duration=1 -i '" + cover +
                                              "' -map 0 -map 1 -c:a libmp3lame -c:v png "
                                              "-disposition:v attached_pic");
}

std::string SubtitleSrt() {
    // The first cue starts at 0.5 s rather than zero, and half a second without text separates the
    // two.
    return WriteFile("demuxer-subtitle.srt",
                     "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n"
                     "2\n00:00:02,000 --> 00:00:03,000\nWorld\n\n");
}

std::string SubtitleMkv() {
    const std::string srt = SubtitleSrt();
    // Three seconds of video reach exactly to the end of the second cue.
    return MakeMedia("demuxer-subtitle.mkv",
                     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -i '" + srt +
                         "' -c:v mpeg4 -c:s srt");
}

std::string OneGopTs() {
    // The keyframe limit of 1000 is far above the 100 frames made, so it never forces a second
    // keyframe, unlike the 25 in kAvSources.
    return MakeMedia("demuxer-onegop.ts",
                     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 "
                     "-f lavfi -i sine=frequency=440:duration=4 -c:v libx264 -g 1000 -c:a aac");
}

std::string AudioMp3() {
    return MakeMedia("demuxer-audio.mp3",
                     "-f lavfi -i sine=frequency=440:duration=4 -c:a libmp3lame");
}

std::string OpusMkv() {
    return MakeMedia("demuxer-opus.mkv", "-f lavfi -i sine=r=48000:duration=1 -c:a libopus");
}

std::string VorbisOgg() {
    return MakeMedia("demuxer-vorbis.ogg", "-f lavfi -i sine=r=44100:duration=1 -c:a libvorbis");
}

std::string PcmMkv() {
    return MakeMedia("demuxer-pcm.mkv", "-f lavfi -i sine=r=48000:duration=1 -ac 2 -c:a pcm_f32le");
}

std::string HeaderlessMp3() {
    // Without the Xing header the file does not state its length, so a reader has to find the
    // duration another way.
    return MakeMedia("demuxer-headerless.mp3",
                     "-f lavfi -i sine=frequency=440:duration=2 -c:a libmp3lame -write_xing 0");
}

std::string RawAc3() {
    // At 44100 Hz a frame of 1536 samples would need 1536 * 96000 / 44100 / 8 = 417.96 bytes. That
    // is not a whole number, so the frames cannot all have the same size.
    return MakeMedia("demuxer-raw.ac3", "-f lavfi -i sine=r=44100:duration=2 -c:a ac3 -b:a 96k");
}

std::string RawAdts() {
    return MakeMedia("demuxer-raw.aac", "-f lavfi -i sine=r=44100:duration=2 -c:a aac -f adts");
}

std::string RawEac3() {
    return MakeMedia("demuxer-raw.eac3",
                     "-f lavfi -i sine=r=48000:duration=2 -ac 2 -c:a eac3 -b:a 192k");
}

std::string RawDts() {
    // FFmpeg treats its DTS encoder as experimental and refuses to use it without -strict -2.
    return MakeMedia("demuxer-raw.dts",
                     "-f lavfi -i sine=r=48000:duration=2 -ac 2 -strict -2 -c:a dca -b:a 768k");
}

std::string RawMp2() {
    return MakeMedia("demuxer-raw.mp2", "-f lavfi -i sine=r=48000:duration=2 -c:a mp2");
}

// head -c 30000 demuxer-audio.mp3 > demuxer-cut.mp3
std::string CutMp3() {
    const std::string whole = AudioMp3();
    // The cut goes by bytes and ignores frame borders, so the last frame may be incomplete.
    return WriteFile("demuxer-cut.mp3", RunCommand("head -c 30000 '" + whole + "'"));
}

// (head -c 30000 demuxer-audio.mp3; head -c 2000 /dev/zero; tail -c +30001 demuxer-audio.mp3)
//   > demuxer-zeros.mp3
std::string ZerosInMp3() {
    const std::string whole = AudioMp3();
    // tail counts from 1, so +30001 resumes right after the 30000 bytes that head took. No source
    // byte is lost or repeated; the zeros are purely inserted.
    return WriteFile("demuxer-zeros.mp3",
                     RunCommand("head -c 30000 '" + whole +
                                "'; head -c 2000 /dev/zero; tail -c +30001 '" + whole + "'"));
}

std::string LongDts() {
    return MakeMedia("demuxer-long.dts",
                     "-f lavfi -i sine=r=48000:duration=20 -ac 2 -strict -2 "
                     "-c:a dca -b:a 1509k");
}

// head -c 603600 demuxer-long.dts; head -c 3001 /dev/zero; tail -c +603601 demuxer-long.dts
std::string ZerosInLongDts() {
    const std::string whole = LongDts();
    // At 1509 kbit/s, 603600 bytes are about 3.2 s, so the zeros lie well inside the 20 s of
    // audio. Their odd number shifts everything behind them by an odd offset.
    return WriteFile("demuxer-zeros.dts",
                     RunCommand("head -c 603600 '" + whole +
                                "'; head -c 3001 /dev/zero; tail -c +603601 '" + whole + "'"));
}

// cat demuxer-ac3-192k.ac3 demuxer-ac3-384k.ac3
std::string Ac3RateChange() {
    const std::string low = MakeMedia(
        "demuxer-ac3-192k.ac3", "-f lavfi -i sine=r=48000:duration=4 -ac 2 -c:a ac3 -b:a 192k");
    const std::string high = MakeMedia(
        "demuxer-ac3-384k.ac3", "-f lavfi -i sine=r=48000:duration=4 -ac 2 -c:a ac3 -b:a 384k");
    // Raw AC-3 has no file header, so the joined files read as one stream whose bit rate doubles
    // midway. The parts hold about 96000 and 192000 bytes: dividing the total by the first rate
    // would give 12 s instead of the real 8.
    return WriteFile("demuxer-ac3-rates.ac3", RunCommand("cat '" + low + "' '" + high + "'"));
}

std::string RawH264() {
    // A bare elementary stream has no container to store packet times.
    return MakeMedia("demuxer-raw.h264",
                     "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v libx264 -g 25 "
                     "-f h264");
}

std::string StillJpeg() {
    return MakeMedia("demuxer-still.jpg", "-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1");
}

std::string StillBmp() {
    return MakeMedia("demuxer-still.bmp", "-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1");
}

std::string OneFrameGif() {
    return MakeMedia("demuxer-still.gif", "-f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1");
}

std::string BFramesAvi() {
    // AVI stores no presentation times, so with B-frames a reader must work out the display order
    // itself.
    return MakeMedia("demuxer-bframes.avi",
                     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -c:v mpeg4 -bf 2");
}

// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -c:v libx264 -g 25
//        demuxer-4s.ts
// ffmpeg -i demuxer-4s.ts -c copy -bsf:v 'setts=pts=if(eq(N\,30)\,PTS+900000\,PTS)'
//        demuxer-4s-jump.ts
std::string TsTimeFarAhead() {
    const std::string clean = MakeMedia(
        "demuxer-4s.ts", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -c:v libx264 -g 25");
    // Passes the failure on; the second command would otherwise run with an empty input name.
    if (clean.empty()) {
        return clean;
    }
    // Only the packet numbered 30 is changed. MPEG-TS counts in 1/90000 s, so 900000 ticks put it
    // 10 s ahead, beyond the end of the 4 s clip. The commas are escaped because a bare one would
    // separate two bitstream filters.
    return MakeMedia(
        "demuxer-4s-jump.ts",
        "-i '" + clean + "' -c copy -bsf:v 'setts=pts=if(eq(N\\,30)\\,PTS+900000\\,PTS)'");
}

// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2
//        -c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f mpeg demuxer-bframes.mpg
std::string MpegPs() {
    return MakeMedia("demuxer-bframes.mpg",
                     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                     "sine=duration=2 -c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f mpeg");
}

std::string VideoNut() {
    // The source has no duration and would run forever; the frame count ends it.
    return MakeMedia("demuxer-video.nut",
                     "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 5 -c:v mpeg4");
}

// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=30:duration=18 -c:v libx264 -g 30 -f hls
//        -hls_segment_type fmp4 -hls_time 6 -hls_playlist_type vod out.m3u8
// cat init.mp4 out1.m4s > demuxer-fragment-cut.mp4
std::string FragmentCutMp4() {
    const std::string path = MediaDir() + "/demuxer-fragment-cut.mp4";
    // The finished file is kept under a name without the process id, so later calls and other
    // processes reuse it.
    if (std::filesystem::exists(path)) {
        return path;
    }
    // The segments are written into a folder of this process, then the cut appears whole.
    const std::string dir = MediaDir() + "/tmp" + std::to_string(getpid()) + "-hls";
    std::filesystem::create_directories(dir);
    int status = 0;
    // && lets cat run only after ffmpeg succeeded, so one status covers both, and 2>&1 brings
    // error messages into the failure text. Keyframes come every second, so segments can end at 6
    // s exactly; out1 is the second one, and the result starts at 6 s rather than zero.
    const std::string output = RunCommand(
        "cd '" + dir +
            "' && ffmpeg -nostdin -y -hide_banner -loglevel error "
            "-f lavfi -i testsrc2=size=160x120:rate=30:duration=18 -c:v libx264 -g 30 -f hls "
            "-hls_segment_type fmp4 -hls_time 6 -hls_playlist_type vod out.m3u8 2>&1 && "
            "cat init.mp4 out1.m4s > cut.mp4",
        &status);
    EXPECT_EQ(status, 0) << output;
    if (status == 0) {
        // Has to happen before the folder is removed. Folder and target both lie under MediaDir,
        // since a rename cannot cross file systems.
        std::filesystem::rename(dir + "/cut.mp4", path);
    }
    std::filesystem::remove_all(dir);
    return status == 0 ? path : std::string();
}

std::string VfrMkv() {
    // 50 frames spaced 40 ms apart are followed by 60 spaced 33.3 ms apart. The vfr mode keeps
    // this change instead of evening it out to a constant rate.
    return MakeMedia("demuxer-vfr.mkv",
                     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
                     "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 "
                     "-filter_complex '[0:v][1:v]concat=n=2:v=1[v]' -map '[v]' -c:v libx264 "
                     "-fps_mode vfr");
}

// ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v mpeg4 plain.mp4
// ffmpeg -i plain.mp4 -c copy -metadata:s:v:0 rotate=90 rotated.mp4
// (FFmpeg 5.1 drops the tag when it encodes, so it is set on a copy.)
std::string RotatedMp4(int degrees) {
    const std::string plain = MakeMedia(
        "demuxer-rotate-0.mp4", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v mpeg4");
    // The untagged file already serves for 0 degrees, and an empty path is handed on as a failure.
    if (degrees == 0 || plain.empty()) {
        return plain;
    }
    const std::string tag = std::to_string(degrees);
    // The angle is part of the name, so each rotation gets its own file.
    return MakeMedia("demuxer-rotate-" + tag + ".mp4",
                     "-i '" + plain + "' -c copy -metadata:s:v:0 rotate=" + tag);
}

// ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -g 25 whole.mkv
// head -c (half its size) whole.mkv > demuxer-half.mkv
std::string HalfMkv() {
    const std::string whole =
        MakeMedia("demuxer-whole.mkv",
                  "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -g 25");
    const auto size = std::filesystem::file_size(whole);
    // The first half keeps the header but loses what the muxer writes last, such as the seek
    // index.
    return WriteFile("demuxer-half.mkv",
                     RunCommand("head -c " + std::to_string(size / 2) + " '" + whole + "'"));
}

// Keeps the order in which ffprobe listed the packets; a stream without packets gives an empty
// list.
std::vector<ProbePacket> ProbeInfo::PacketsOf(int stream) const {
    std::vector<ProbePacket> result;
    for (const ProbePacket& packet : packets) {
        if (packet.stream == stream) {
            result.push_back(packet);
        }
    }
    return result;
}

ProbeInfo Probe(const std::string& path) {
    ProbeInfo info;
    // The format section prints a single line, so this runs once, or not at all if the probe
    // failed.
    for (const Fields& fields : RunProbe("-show_entries format=start_time,duration", path)) {
        info.startTime = ParseSeconds(fields, "start_time");
        info.duration = ParseSeconds(fields, "duration");
    }
    for (const Fields& fields :
         RunProbe("-show_entries stream=index,time_base,start_time,duration", path)) {
        ProbeStream stream;
        stream.index = static_cast<int>(ParseInteger(fields, "index", -1));
        // 0/1 marks a missing time base and still goes through the split below, where "1/90000"
        // becomes 1 and 90000.
        const std::string timeBase = fields.count("time_base") ? fields.at("time_base") : "0/1";
        const size_t slash = timeBase.find('/');
        stream.timeBase = {std::stoi(timeBase.substr(0, slash)),
                           std::stoi(timeBase.substr(slash + 1))};
        stream.startTime = ParseSeconds(fields, "start_time");
        stream.duration = ParseSeconds(fields, "duration");
        info.streams.push_back(stream);
    }
    for (const Fields& fields :
         RunProbe("-show_entries packet=stream_index,pts,dts,duration,size,flags,pts_time,dts_time",
                  path)) {
        ProbePacket packet;
        packet.stream = static_cast<int>(ParseInteger(fields, "stream_index", -1));
        // pts, dts and duration are in units of the stream's time base, while ptsTime and dtsTime
        // below are in microseconds. The two must not be mixed.
        packet.pts = ParseInteger(fields, "pts", AV_NOPTS_VALUE);
        packet.dts = ParseInteger(fields, "dts", AV_NOPTS_VALUE);
        packet.duration = ParseInteger(fields, "duration", 0);
        packet.size = static_cast<int>(ParseInteger(fields, "size", 0));
        // The flags come as a group of characters such as "K__", so the K is searched for rather
        // than the whole text compared.
        packet.key =
            fields.count("flags") != 0 && fields.at("flags").find('K') != std::string::npos;
        packet.ptsTime = ParseSeconds(fields, "pts_time");
        packet.dtsTime = ParseSeconds(fields, "dts_time");
        info.packets.push_back(packet);
    }
    return info;
}

avTime OnTimeline(avTime time, const ProbeInfo& info) {
    // AV_NOPTS_VALUE is an ordinary integer, so subtracting from it would overflow or yield
    // something that looks like a real time. Otherwise a start of 1480000 turns 1520000 into
    // 40000; without a known start the time stays as it is.
    if (time == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    return info.startTime == AV_NOPTS_VALUE ? time : time - info.startTime;
}

}  // namespace Test
}  // namespace Yoruna
