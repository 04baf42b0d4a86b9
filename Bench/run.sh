#!/usr/bin/env bash
# Builds the benchmark in Release, makes its inputs with the ffmpeg command and runs it:
#   Bench/run.sh [ROUNDS]
# Inputs: 20 s of h264 1080p with B-frames, and 20 s of mpeg2 1080p (slice threads only); for
# audio (audio_bench), 10 min each of aac, mp3, opus, flac and ac3 5.1.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}

scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DYORUNA_TESTS=OFF \
  -DYORUNA_BENCH=ON >/dev/null
cmake --build build-release -j "$(nproc)" --target decode_bench audio_bench Decoders.ff >/dev/null

out=bench-out
mkdir -p "$out"
source=(-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20)
[ -f "$out/h264-1080p.mkv" ] || ffmpeg -nostdin -y -hide_banner -loglevel error "${source[@]}" \
  -c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p "$out/h264-1080p.mkv"
[ -f "$out/mpeg2-1080p.mkv" ] || ffmpeg -nostdin -y -hide_banner -loglevel error "${source[@]}" \
  -c:v mpeg2video -b:v 12M -bf 2 -g 15 -pix_fmt yuv420p "$out/mpeg2-1080p.mkv"

for input in "$out/h264-1080p.mkv" "$out/mpeg2-1080p.mkv"; do
  echo "== $input"
  build-release/bin/decode_bench "$input" "$rounds"
done

# Two tones (six for 5.1), 10 minutes at 48 kHz.
stereo="aevalsrc=0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):d=600:s=48000"
surround="aevalsrc=0.3*sin(300*2*PI*t)|0.3*sin(400*2*PI*t)|0.3*sin(500*2*PI*t)|0.1*sin(60*2*PI*t)|0.3*sin(700*2*PI*t)|0.3*sin(800*2*PI*t):d=600:s=48000"
make_audio() {  # make_audio FILE SOURCE ENCODER-ARGS...
  local file=$out/$1 source=$2
  shift 2
  [ -f "$file" ] || ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i "$source" "$@" "$file"
  echo "$file"
}
audio_inputs=(
  "$(make_audio aac-10min.m4a "$stereo" -c:a aac -b:a 128k)"
  "$(make_audio mp3-10min.mp3 "$stereo" -c:a libmp3lame -b:a 192k)"
  "$(make_audio opus-10min.ogg "$stereo" -c:a libopus -b:a 128k)"
  "$(make_audio flac-10min.flac "$stereo" -c:a flac)"
  "$(make_audio ac3-51-10min.ac3 "$surround" -channel_layout 5.1 -c:a ac3 -b:a 448k)"
)
for input in "${audio_inputs[@]}"; do
  echo "== $input"
  build-release/bin/audio_bench "$input" "$rounds"
done
