#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan), makes their seed corpora and runs
# them:
#   Fuzz/run.sh [SECONDS] [TARGET]          (FUZZ_JOBS workers, FUZZ_BUILD build folder)
# runs TARGET (default: every *_fuzzer target, one after another) for SECONDS (default 60) each,
# on all cores (FUZZ_JOBS workers, default nproc), going on after a finding. Per target: the
# corpus grows in build-fuzz/corpus/TARGET, findings (crash-*, leak-*, timeout-*, oom-*) land in
# build-fuzz/findings/TARGET, the logs in build-fuzz/TARGET.log and build-fuzz/logs/TARGET, and
# the last line says the CPU time, runs, runs per second and core, the coverage of the corpus
# (libFuzzer's cov: of one pass over it) and the number of findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
jobs=${FUZZ_JOBS:-$(nproc)}
build=$PWD/${FUZZ_BUILD:-build-fuzz}

scripts/setup.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DYORUNA_FUZZ=ON -DYORUNA_SANITIZE=ON -DYORUNA_TESTS=OFF >/dev/null
targets=()
for src in Fuzz/*_fuzzer.cpp; do
  name=$(basename "$src" .cpp)
  if [ -z "$only" ] || [ "$only" = "$name" ]; then
    targets+=("$name")
  fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz target named '$only' (Fuzz/*_fuzzer.cpp)" >&2
  exit 2
fi
cmake --build "$build" -j "$jobs" --target make_seed "${targets[@]}" >/dev/null
Fuzz/make_corpus.sh "$build" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/$target.log"
  mkdir -p "$corpus" "$findings"
  # Copied, so that the workers (started anew for every job) never miss it while the sources
  # change.
  dict=()
  case $target in
    demuxer_fuzzer | decode_fuzzer) dict=demuxer ;;
    video_packet_fuzzer) dict=video_packet ;;
  esac
  if [ ${#dict[@]} -gt 0 ]; then
    cp "Fuzz/dict/$dict.dict" "$build/$dict.dict"
    dict=(-dict="$build/$dict.dict")
  fi
  # Workers in libFuzzer's jobs mode: each job fuzzes a quarter of the time on the shared corpus
  # and the next one starts from what all found, so that a finding costs one job, not the run.
  # User and system time of the target and all its workers (all waited for), in seconds.
  logs="$build/logs/$target"
  rm -rf "$logs"
  mkdir -p "$logs"
  TIMEFORMAT="%U %S"
  { time (cd "$logs" && "$build/bin/$target" -jobs=$((4 * jobs)) -workers="$jobs" \
      -max_total_time=$(((seconds + 3) / 4)) -max_len=65536 -timeout=20 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" \
      "$corpus" >"$log" 2>&1); } 2>"$build/$target.time" || true
  read -r user system <"$build/$target.time"
  runs=$(cat "$logs"/fuzz-*.log | awk '/^stat::number_of_executed_units:/ {n += $2} END {print n + 0}')
  # The coverage of the whole corpus, as one pass over it sees it (a pass that a corpus input
  # crashes gives none; the summary still comes).
  coverage=$("$build/bin/$target" -runs=0 "${dict[@]}" "$corpus" 2>&1 |
    sed -nE 's/.*INITED cov: ([0-9]+).*/\1/p' | tail -1 || true)
  count=$(find "$findings" -type f | wc -l)
  awk -v t="$target" -v u="$user" -v s="$system" -v r="${runs:-0}" -v c="${coverage:-0}" \
    -v f="$count" 'BEGIN {
      cpu = u + s
      printf "%s: cpu %.0f s, %d runs, %.0f runs/s per core, coverage %d, findings %d\n",
        t, cpu, r, (cpu > 0 ? r / cpu : 0), c, f
    }'
done
