#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets from small generated media:
#   Fuzz/make_corpus.sh BUILD_DIR
# writes BUILD_DIR/corpus/<target>/: for the packet targets the scripts that make_seed writes
# from each input's stream, for the demuxer targets the inputs themselves plus the test suite's
# generated media (build*/test-media) when they exist. Existing seeds are kept, and an input that
# gave no seed of a medium (no stream of it) is remembered in BUILD_DIR/corpus-none, so that a
# second run makes only the seeds of new inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
media="$build/corpus-media"
corpus="$build/corpus"
none="$build/corpus-none"
mkdir -p "$media" "$none" \
  "$corpus"/{video_packet_fuzzer,audio_packet_fuzzer,subtitle_packet_fuzzer} \
  "$corpus"/{demuxer_fuzzer,decode_fuzzer,subtitle_bitmap_fuzzer}

ff() { ffmpeg -nostdin -y -hide_banner -loglevel error "$@"; }
video="-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5"
audio="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.3"

# name, then ffmpeg arguments after the lavfi source; one input per codec of the tables.
make_video() {
  local name=$1
  shift
  [ -s "$media/$name" ] || ff $video "$@" "$media/$name"
}
make_video h264.mkv -c:v libx264 -bf 2 -g 4 -pix_fmt yuv420p
make_video hevc.mkv -c:v libx265 -x265-params log-level=none:keyint=4 -pix_fmt yuv420p
make_video mpeg2.ts -c:v mpeg2video -bf 2 -g 4 -f mpegts
make_video mpeg4.avi -c:v mpeg4 -bf 1 -g 4
make_video mjpeg.avi -c:v mjpeg -pix_fmt yuvj420p
make_video png.png -frames:v 1
make_video vp9.webm -c:v libvpx-vp9 -g 4 -deadline realtime -cpu-used 8
make_video av1.mkv -c:v libaom-av1 -g 4 -cpu-used 8 -usage realtime

make_audio() {
  local name=$1
  shift
  [ -s "$media/$name" ] || ff $audio "$@" "$media/$name"
}
make_audio aac.m4a -c:a aac -b:a 32k
make_audio mp3.mp3 -c:a libmp3lame -b:a 32k
make_audio flac.flac -c:a flac
make_audio opus.ogg -c:a libopus -b:a 24k
make_audio vorbis.ogg -c:a libvorbis -q:a 0
make_audio ac3.ac3 -c:a ac3 -b:a 64k
make_audio pcm.wav -c:a pcm_s16le -ac 2

srt="$media/input.srt"
[ -s "$srt" ] || printf '1\n00:00:00,000 --> 00:00:00,500\n<i>One</i> line\n\n2\n00:00:00,600 --> 00:00:01,000\nTwo\nlines\n\n' >"$srt"
make_subtitle() {
  local name=$1
  shift
  [ -s "$media/$name" ] || ff -i "$srt" "$@" "$media/$name"
}
make_subtitle subrip.mkv -c:s srt
make_subtitle ass.mkv -c:s ass
make_subtitle webvtt.webm -c:s webvtt
make_subtitle mov_text.mp4 -c:s mov_text

# The seed of MEDIUM from INPUT as OUT, unless it or the mark of an earlier failure exists.
seed_once() {
  local medium=$1 input=$2 out=$3
  local mark
  mark="$none/$medium-$(basename "$out")"
  [ -f "$out" ] || [ -f "$mark" ] || "$build/bin/make_seed" "$medium" "$input" "$out" 2>/dev/null ||
    touch "$mark"
}
seed() {
  local medium=$1 input=$2
  seed_once "$medium" "$input" "$corpus/${medium}_packet_fuzzer/$(basename "$input")"
}
for f in h264.mkv hevc.mkv mpeg2.ts mpeg4.avi mjpeg.avi png.png vp9.webm av1.mkv; do
  seed video "$media/$f"
done
for f in aac.m4a mp3.mp3 flac.flac opus.ogg vorbis.ogg ac3.ac3 pcm.wav; do
  seed audio "$media/$f"
done
for f in subrip.mkv ass.mkv webvtt.webm mov_text.mp4; do
  seed subtitle "$media/$f"
done
# The test suite's inputs (bitmap subtitles among them, which the ffmpeg command cannot make from
# text) give seeds of every stream whose codec is in a table; the others are skipped quietly.
for tests in build*/test-media; do
  [ -d "$tests" ] || continue
  # Generated inputs lie in a folder per command, beside the files the tests write themselves.
  for input in "$tests"/* "$tests"/*/*; do
    [ -f "$input" ] && [ "${input%.command}" = "$input" ] &&
      [ "$(stat -c %s "$input")" -lt 1048576 ] || continue
    for medium in video audio subtitle; do
      seed_once "$medium" "$input" "$corpus/${medium}_packet_fuzzer/test-$(basename "$input")"
    done
  done
done
"$build/bin/make_seed" bitmap - "$corpus/subtitle_bitmap_fuzzer/seed"

# The demuxer targets start from the containers themselves and the test suite's inputs (small
# ones only: libFuzzer's inputs are kept below 1 MiB).
for dir in "$corpus/demuxer_fuzzer" "$corpus/decode_fuzzer"; do
  cp -n "$media"/*.{mkv,ts,avi,png,webm,m4a,mp3,flac,ogg,ac3,wav,mp4} "$dir"/ 2>/dev/null || true
  for tests in build*/test-media; do
    [ -d "$tests" ] || continue
    find "$tests" -maxdepth 2 -type f -size -256k ! -name '*.command' -exec cp -n {} "$dir"/ \; \
      2>/dev/null || true
  done
done
echo "corpora in $corpus"
