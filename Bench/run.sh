#!/usr/bin/env bash
# Builds the benchmarks in Release, makes their inputs with the ffmpeg command and runs them:
#   Bench/run.sh [ROUNDS] [NAME...]     (default 7 rounds, every input; NAME e.g. mpeg2, audio)
# Video (decode_bench) prints one table: the tool against a bare libavcodec loop (one copy; the
# same conversion where the plug-in converts) and against `ffmpeg -f null` with the same output
# format, with peak memory; inputs of 20 s at 25 fps from lavfi's testsrc2, 1080p unless named
# otherwise. Audio (audio_bench): 10 min each of aac, mp3, opus, flac and ac3 5.1. In bench-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
shift || true

scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DYORUNA_TESTS=OFF \
  -DYORUNA_BENCH=ON >/dev/null
cmake --build build-release -j "$(nproc)" --target decode_bench decode_loop audio_bench yoruna-decode \
  Decoders.ff >/dev/null

out=bench-out
mkdir -p "$out"
# name, file, encoder options (after the lavfi source)
inputs=(
  "h264 h264-1080p.mkv -c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p"
  "hevc hevc-1080p.mkv -c:v libx265 -preset veryfast -x265-params log-level=error -pix_fmt yuv420p"
  "hevc10 hevc10-1080p.mkv -c:v libx265 -preset veryfast -x265-params log-level=error -pix_fmt yuv420p10le"
  "vp9 vp9-1080p.webm -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -b:v 6M -pix_fmt yuv420p"
  "ffv1 ffv1-720p.mkv -s 1280x720 -c:v ffv1 -level 3 -slices 16 -pix_fmt yuv420p"
  "mpeg2 mpeg2-1080p.ts -c:v mpeg2video -b:v 12M -bf 2 -g 15 -pix_fmt yuv420p"
  "mjpeg mjpeg-1080p.mkv -c:v mjpeg -q:v 3 -pix_fmt yuvj420p"
  "prores prores422-10bit-1080p.mov -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le"
)
wanted() {  # wanted NAME: no names given, or NAME among them
  [ "${#names[@]}" -eq 0 ] || printf '%s\n' "${names[@]}" | grep -qx "$1"
}
names=("$@")
files=()
for entry in "${inputs[@]}"; do
  read -r name file options <<<"$entry"
  wanted "$name" || continue
  # ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 OPTIONS FILE
  # shellcheck disable=SC2086
  [ -f "$out/$file" ] || ffmpeg -nostdin -y -hide_banner -loglevel error \
    -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 $options "$out/$file"
  files+=("$out/$file")
done

if [ "${#files[@]}" -gt 0 ]; then
  echo "$(date -u '+%F %H:%M UTC'); machine: $(lscpu | sed -n 's/^Model name: *//p')," \
    "$(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB; FFmpeg $(ffmpeg -version |
    sed -n '1s/^ffmpeg version \([^ ]*\).*/\1/p'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  build-release/bin/decode_bench --rounds "$rounds" "${files[@]}" 2>"$out/rounds.log"
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); every run: $out/rounds.log"
fi

# Two tones (six for 5.1), 10 minutes at 48 kHz.
stereo="aevalsrc=0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):d=600:s=48000"
surround="aevalsrc=0.3*sin(300*2*PI*t)|0.3*sin(400*2*PI*t)|0.3*sin(500*2*PI*t)|0.1*sin(60*2*PI*t)|0.3*sin(700*2*PI*t)|0.3*sin(800*2*PI*t):d=600:s=48000"
make_audio() {  # make_audio FILE SOURCE ENCODER-ARGS...
  local file=$out/$1 source=$2
  shift 2
  [ -f "$file" ] || ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i "$source" "$@" "$file"
  echo "$file"
}
wanted audio || exit 0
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
