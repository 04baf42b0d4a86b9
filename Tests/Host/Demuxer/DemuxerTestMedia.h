// Inputs of the demuxer tests, made with the ffmpeg command, and what ffprobe says about them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Host/CoreInt/Types.h"
#include "Host/Demuxer/Demuxer.h"

namespace Yoruna {
namespace Test {

// 4 s of h264 (320x240, 25 fps, a key frame each second, B-frames) and mono AAC at 44.1 kHz.
std::string AvMp4();
// The same in MPEG-TS, whose clock starts near 1.4 s.
std::string AvTs();
// One 64x48 PNG picture.
std::string StillPng();
// MP3 audio with a PNG cover (an attached picture).
std::string CoverMp3();
// MPEG-4 video (320x240) with a SubRip subtitle stream, in Matroska.
std::string SubtitleMkv();
// A bare SubRip file.
std::string SubtitleSrt();
// MPEG-TS with a single key frame: 4 s of h264 whose only key frame is the first.
std::string OneGopTs();
// 4 s of MP3 audio alone (a time base finer than microseconds).
std::string AudioMp3();
// 2 s of MP3 without a frame count (-write_xing 0): its stated end is a guess from the bit rate.
std::string HeaderlessMp3();
// 1 s of 32-bit float PCM in Matroska (packets of 21 and 18 ms, timed in milliseconds).
std::string PcmMkv();
// 1 s of Opus in Matroska (the last block with DiscardPadding) and of Vorbis in Ogg.
std::string OpusMkv();
std::string VorbisOgg();
// 2 s of raw AC-3 (44.1 kHz, 96 kbit/s: frames of two sizes), E-AC-3 and DTS (48 kHz), ADTS AAC
// and MPEG audio layer II, whose packets libavformat times by counting from the start.
std::string RawAc3();
std::string RawEac3();
std::string RawDts();
std::string RawAdts();
std::string RawMp2();
// AudioMp3 cut after 30000 bytes (3.7 s), inside a frame: its frame count still states 4 s.
std::string CutMp3();
// AudioMp3 with 2000 zero bytes between two frames after 30000 bytes.
std::string ZerosInMp3();
// Raw DTS at 1.5 Mbit/s, 20 s (1875 frames of 2012 bytes), as long films carry it.
std::string LongDts();
// LongDts with 3001 zero bytes after its 300th frame.
std::string ZerosInLongDts();
// Raw AC-3, 4 s at 192 kbit/s and then 4 s at 384 kbit/s (frames of 768 and then 1536 bytes).
std::string Ac3RateChange();
// A raw h264 elementary stream (4 s, a key frame each second): no timestamps, no index.
std::string RawH264();
// One 64x48 picture as JPEG, BMP, and a one-frame GIF.
std::string StillJpeg();
std::string StillBmp();
std::string OneFrameGif();
// 4 s of MPEG-4 video with B-frames in AVI, which gives decode times only.
std::string BFramesAvi();
// 4 s of h264 with B-frames in MPEG-TS, one picture's time moved 10 s ahead: the stated end
// follows that picture.
std::string TsTimeFarAhead();
// 2 s of mpeg2video with B-frames and mp2 audio in MPEG-PS, which leaves the presentation time
// out of some packets (the last picture's among them).
std::string MpegPs();
// Five pictures of MPEG-4 video in NUT, which states the last picture's start as the duration.
std::string VideoNut();
// The middle segment (6 s to 12 s) of a fragmented-MP4 HLS stream of 18 s, with its init
// segment in front: it starts at 6 s and states a duration of 12 s, its absolute end.
std::string FragmentCutMp4();
// 2 s at 25 fps then 2 s at 30 fps, variable frame rate in Matroska.
std::string VfrMkv();
// Five 64x48 pictures of MPEG-4 video in MP4, with the legacy "rotate" tag of `degrees` (none
// for 0), which the muxer turns into a display matrix.
std::string RotatedMp4(int degrees);
// The first half of a Matroska file of 2 s: it still states 2 s.
std::string HalfMkv();

struct ProbePacket {
    int stream = -1;
    int64_t pts = AV_NOPTS_VALUE;  // stream time base, as the input has it
    int64_t dts = AV_NOPTS_VALUE;
    int64_t duration = 0;
    int size = 0;
    bool key = false;
    avTime ptsTime = AV_NOPTS_VALUE;  // microseconds, as ffprobe prints them
    avTime dtsTime = AV_NOPTS_VALUE;
};

struct ProbeStream {
    int index = -1;
    AVRational timeBase = {0, 1};
    avTime startTime = AV_NOPTS_VALUE;  // microseconds
    avTime duration = AV_NOPTS_VALUE;
};

struct ProbeInfo {
    avTime startTime = AV_NOPTS_VALUE;  // of the input, microseconds
    avTime duration = AV_NOPTS_VALUE;
    std::vector<ProbeStream> streams;
    std::vector<ProbePacket> packets;  // in the order ffprobe read them

    std::vector<ProbePacket> PacketsOf(int stream) const;
};

// Runs ffprobe on the input (streams, format and every packet).
ProbeInfo Probe(const std::string& path);

// The expected timeline time of an input time printed by ffprobe.
avTime OnTimeline(avTime time, const ProbeInfo& info);

}  // namespace Test
}  // namespace Yoruna
