#!/usr/bin/env bash
# Builds the benchmark in Release, makes its inputs with the ffmpeg command and runs it:
#   Bench/run.sh [ROUNDS]
# Inputs: 20 s of h264 1080p with B-frames, and 20 s of mpeg2 1080p (slice threads only).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}

scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DYORUNA_TESTS=OFF \
  -DYORUNA_BENCH=ON >/dev/null
cmake --build build-release -j "$(nproc)" --target decode_bench Decoders.ff >/dev/null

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
