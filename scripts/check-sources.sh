#!/usr/bin/env bash
# Checks of the sources that need no build, run first by scripts/test.sh:
# - every C/C++ source file is formatted as .clang-format says (Debian's clang-format); the
#   files to reformat are listed, `clang-format -i FILE...` fixes them;
# - FFmpeg calls and fields that newer FFmpeg versions removed stay in their one place, so that
#   a port touches those files only: avcodec_close in Proc/FFWrapper/SafeTypes.cpp, the fields
#   that moved in Proc/FFWrapper/FrameFields.h.
set -euo pipefail
cd "$(dirname "$0")/.."

# Tracked files and new ones not ignored, so that work in progress is checked too.
mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
                       while read -r f; do [ -f "$f" ] && echo "$f"; done)
failed=0

unformatted=$(printf '%s\0' "${sources[@]}" | xargs -0 -P "$(nproc)" -n 16 sh -c '
  for f; do clang-format --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh | sort)
if [ -n "$unformatted" ]; then
  echo "check-sources: not formatted as .clang-format says (run clang-format -i on them):" >&2
  echo "$unformatted" | sed 's/^/  /' >&2
  failed=1
fi

# Usage outside its one place: pattern, the file allowed to have it, what to use instead.
check_confined() {
  local pattern=$1 home=$2 advice=$3
  local hits
  hits=$(grep -nE "$pattern" -- "${sources[@]}" | grep -v "^$home:" || true)
  if [ -n "$hits" ]; then
    echo "check-sources: $advice:" >&2
    echo "$hits" | sed 's/^/  /' >&2
    failed=1
  fi
}
check_confined '\bavcodec_close[[:space:]]*\(' Proc/FFWrapper/SafeTypes.cpp \
  "avcodec_close outside Proc/FFWrapper/SafeTypes.cpp (use CloseCodecForReopen)"
check_confined '(->|\.)(key_frame|interlaced_frame|top_field_first|pkt_duration)\b|\bav_stream_get_side_data\b' \
  Proc/FFWrapper/FrameFields.h \
  "fields that newer FFmpeg removed, read outside Proc/FFWrapper/FrameFields.h (use its accessors)"

exit $failed
