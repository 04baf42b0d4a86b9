#!/usr/bin/env bash
# The main job: decodes a real file through the plug-in with yoruna-decode.
#   scripts/demo.sh [INPUT]
# Without INPUT it first makes a 10 s sample (h264 720p, aac, subrip) with the ffmpeg command.
# Writes demo-out/video.y4m, demo-out/audio.wav, demo-out/frames.framemd5, demo-out/report.json
# and demo-out/subs.srt (each media's file when the input has that media).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DYORUNA_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target yoruna-decode Decoders.ff >/dev/null

out=demo-out
mkdir -p "$out"
input=${1:-}
if [ -z "$input" ]; then
  input=$out/sample.mkv
  if [ ! -f "$input" ]; then
    echo "making a 10 s sample: $input"
    printf '1\n00:00:01,000 --> 00:00:04,000\nHello from the demo.\n\n2\n00:00:05,000 --> 00:00:08,000\nSecond line.\n' \
      >"$out/sample.srt"
    ffmpeg -nostdin -y -hide_banner -loglevel error \
      -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
      -i "$out/sample.srt" \
      -map 0 -map 1 -map 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -bf 2 \
      -c:a aac -b:a 128k -c:s srt "$input"
  fi
fi

# The first audio stream goes to a WAV, when the input has one.
audio=()
rm -f "$out/audio.wav"
if [ -n "$(ffprobe -v error -select_streams a:0 -show_entries stream=index -of csv=p=0 "$input")" ]; then
  audio=(--audio-out "$out/audio.wav")
fi

# The subtitles of the first subtitle stream go to SubRip, when the input has one.
subs=()
rm -f "$out/subs.srt"
if [ -n "$(ffprobe -v error -select_streams s:0 -show_entries stream=index -of csv=p=0 "$input")" ]; then
  subs=(--subs-out "$out/subs.srt")
fi

echo "decoding $input"
build-release/bin/yoruna-decode --quiet \
  --framemd5 "$out/frames.framemd5" --video-out "$out/video.y4m" "${audio[@]}" \
  --report "$out/report.json" "${subs[@]}" "$input"

echo "summary:"
for media in video audio subtitle; do
  # The framemd5 header names each stream's media; rows start with the stream's index.
  streams=$(sed -n "s/^#media_type \([0-9]*\): $media\$/\1/p" "$out/frames.framemd5" | paste -sd'|')
  rows=0
  [ -n "$streams" ] && rows=$(grep -Ec "^($streams)," "$out/frames.framemd5" || true)
  echo "  $media items delivered: $rows"
done
echo "  video:     $out/video.y4m ($(du -h "$out/video.y4m" | cut -f1))"
if [ -f "$out/audio.wav" ]; then
  echo "  audio:     $out/audio.wav ($(du -h "$out/audio.wav" | cut -f1))"
fi
echo "  checksums: $out/frames.framemd5"
echo "  report:    $out/report.json"
if [ -f "$out/subs.srt" ]; then
  echo "  subtitles: $out/subs.srt ($(grep -c -- ' --> ' "$out/subs.srt" || true) cues)"
fi
