#!/usr/bin/env bash
# fuzz-ci.sh [seconds] : builds the libFuzzer targets and runs each over its
# committed seed corpus (the crash inputs found so far included) and then a
# few seconds of fuzzing (default 5), so that a crash once found stays found.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
dir="$top/build/fuzz"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$dir" -G Ninja -DOLVU_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "${launcher[@]}" >/dev/null
t0=$(date +%s)
cmake --build "$dir" -j "$(nproc)"
echo "== fuzz targets built in $(( $(date +%s) - t0 ))s"
rc=0
for seeds in "$top"/tests/fuzz/corpus/*/; do
  t=$(basename "$seeds")
  work=$(mktemp -d)
  echo "== $t"
  "$dir/tests/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$work/" "$work" "$seeds" 2>&1 | tail -3 || rc=1
  rm -rf "$work"
done
exit $rc
