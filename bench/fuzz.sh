#!/usr/bin/env bash
# fuzz.sh [seconds] [target...] : builds the libFuzzer targets (build/fuzz) and
# runs each for the given time (default 600 s) over a working copy of its
# seed corpus, one line of figures per target. Findings land in
# build/fuzz/findings/<target>/; a finding that reproduces a fault belongs in
# tests/fuzz/corpus/<target>/ once mended, so that CI keeps running it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-600}
shift || true
dir="$top/build/fuzz"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$dir" -G Ninja -DOLVU_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "${FUZZ_JOBS:-3}" >/dev/null
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(cd "$top/tests/fuzz/corpus" && ls))
for t in "${targets[@]}"; do
  work="$dir/work/$t"; found="$dir/findings/$t"
  mkdir -p "$work" "$found"
  cp -n "$top/tests/fuzz/corpus/$t"/* "$work"/ 2>/dev/null || true
  log="$dir/$t.log"
  rc=0
  ASAN_OPTIONS=detect_leaks=1 "$dir/tests/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -artifact_prefix="$found/" "$work" >"$log" 2>&1 || rc=$?
  runs=$(grep -o '^Done [0-9]* runs' "$log" | grep -o '[0-9]*' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  echo "$t seconds=$secs runs=${runs:-?} cov=${cov:-?} corpus=$(ls "$work" | wc -l) result=$([ $rc -eq 0 ] && echo clean || echo "FINDING rc=$rc")"
done
