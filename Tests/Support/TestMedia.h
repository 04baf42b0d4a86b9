// Test media made at test time with the ffmpeg command, and helpers to run commands.
#pragma once

#include <string>

namespace Yoruna {
namespace Test {

// The folder in which generated media are kept for the whole build (created on demand).
std::string MediaDir();

// Makes `name` by running `ffmpeg -y -hide_banner -loglevel error <args> <path>` unless it exists
// already, and returns its path: in a folder of MediaDir() named by a digest of the arguments, so
// that two inputs given one name never share a file and arguments changed since an earlier run
// make their file afresh. The arguments are kept beside it as `name`.command. Written under a
// temporary name and renamed, so tests running in parallel never see a half-written file. Fails
// the calling test (and returns an empty string) when ffmpeg fails.
std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs);

// Runs a shell command; returns its standard output and sets `status` to its exit status.
std::string RunCommand(const std::string& command, int* status = nullptr);

// The time of FFmpeg's first decoded audio frame of `path` (ffprobe) on the host's timeline,
// which starts at the input's start time, in microseconds.
long long FirstAudioFrameTime(const std::string& path);

// The whole content of the file at `path` (empty when it cannot be read).
std::string ReadFile(const std::string& path);

// Writes `content` to MediaDir()/name (whole, by renaming a temporary) and returns the path.
std::string WriteFile(const std::string& name, const std::string& content);

// MPEG-2 film with soft pulldown, as DVDs store it, written as MediaDir()/name from
// `progressive`, an MPEG-2 elementary stream of progressive pictures at 24000/1001 (made with
// `-c:v mpeg2video -flags +ildct+ilme -bf 0 -f mpeg2video`): frame rate code 4 (30000/1001) in
// each sequence header, progressive_sequence cleared in each sequence extension, and in the
// picture coding extensions progressive_frame set with top_field_first / repeat_first_field as
// 1/1, 0/0, 0/1, 1/0 in turn, so that the pictures last three fields and two in turn. Returns the
// path, or an empty string (and fails the calling test) when `progressive` holds too few pictures.
std::string SoftPulldown(const std::string& name, const std::string& progressive);

}  // namespace Test
}  // namespace Yoruna
