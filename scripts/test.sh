#!/usr/bin/env bash
# The test command: installs what is missing, checks the sources (formatting, FFmpeg calls kept in
# their place), builds with every warning an error, runs every test, then builds and runs the
# same suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/check-sources.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DYORUNA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

echo "== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build (ASan + UBSan)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DYORUNA_SANITIZE=ON

# The code that runs on several threads at once: the stream base (Terminate while Read runs), the
# decoded streams (a release or a seek verdict from another thread while a frame-threaded decode
# runs; queries, releases and Terminate from other threads while Read decodes real codecs; the
# streams of one input decoded on threads of their own) and the demuxer (streams of one input read
# from different threads).
echo "== thread sanitizer build (streams and demuxer)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORUNA_TSAN=ON -DYORUNA_WERROR=ON \
  >/dev/null
cmake --build build-tsan -j "$jobs" --target test_Proc_Interfaces test_Proc_Codecs_CodecBase \
  test_Proc_Codecs_Threads test_Host_Demuxer
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 suppressions=$PWD/scripts/tsan.supp}
build-tsan/bin/test_Proc_Interfaces --gtest_brief=1
build-tsan/bin/test_Proc_Codecs_CodecBase --gtest_brief=1
build-tsan/bin/test_Proc_Codecs_Threads --gtest_brief=1
build-tsan/bin/test_Host_Demuxer --gtest_brief=1

echo "== all tests passed"
