#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds a small host program against it with
# find_package(Yoruna): the installed headers and libraries must be enough on their own.
set -euo pipefail
build=$1
source_dir=$2
flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/Proc/Interfaces/StreamBaseImpl.h"
test -f "$work/prefix/include/Host/CoreInt/RefCount.h"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
