#!/usr/bin/env bash
# Builds the fuzz target with clang (ASan + UBSan + libFuzzer) and runs it on a corpus seeded with
# small inputs made by the ffmpeg command:
#   Fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/setup.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DYORUNA_FUZZ=ON -DYORUNA_SANITIZE=ON -DYORUNA_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target decode_fuzzer >/dev/null

corpus=build-fuzz/corpus
mkdir -p "$corpus"
make_seed() {
  local name=$1
  shift
  [ -f "$corpus/$name" ] || ffmpeg -nostdin -y -hide_banner -loglevel error \
    -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 "$@" "$corpus/$name"
}
make_seed h264.mkv -c:v libx264 -bf 2 -g 5
make_seed mpeg2.ts -c:v mpeg2video -f mpegts
make_seed mjpeg.avi -c:v mjpeg
make_seed png.png -frames:v 1
make_seed bmp.avi -c:v bmp

export ASAN_OPTIONS=detect_leaks=1
# Findings (crash-*, leak-*, timeout-*) are written to build-fuzz/.
build-fuzz/bin/decode_fuzzer -max_total_time="$seconds" -max_len=65536 -timeout=20 \
  -artifact_prefix=build-fuzz/ "$corpus"
