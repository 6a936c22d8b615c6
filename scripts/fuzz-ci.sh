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
# Each target's output and any input that crashed it stay in
# build/fuzz/runs/<target>/ (output.log, crash-*, leak-*, timeout-*, oom-*);
# a target that fails has its whole output printed.
runs="$dir/runs"
rm -rf "$runs"
rc=0
for seeds in "$top"/tests/fuzz/corpus/*/; do
  t=$(basename "$seeds")
  out="$runs/$t"
  work=$(mktemp -d)
  mkdir -p "$out"
  echo "== $t"
  status=0
  "$dir/tests/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$out/" "$work" "$seeds" >"$out/output.log" 2>&1 || status=$?
  rm -rf "$work"
  if [ $status -ne 0 ]; then
    echo "== $t failed (exit code $status); its output and the inputs that failed it are in $out"
    cat "$out/output.log"
    ls -l "$out"
    rc=1
  else
    tail -3 "$out/output.log"
  fi
done
exit $rc
