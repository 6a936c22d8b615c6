#!/usr/bin/env bash
# Builds both builds (optimised, and debug with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in each. After each run the
# skipped tests are listed with their reasons, followed again by CTest's
# closing summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The skipped tests of the last CTest run in build directory $1, each with the
# reason its test printed (GoogleTest's "Skipped" line and what follows it).
skipped_tests() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; inskip = 0; next }
    /: Skipped$/ { inskip = 1; reason = ""; next }
    inskip && /^\[  SKIPPED \]/ {
      print "  " name ": " (reason == "" ? "(no reason given)" : reason); inskip = 0; next
    }
    inskip { reason = reason (reason == "" ? "" : " ") $0; next }
  ' "$log"
}

rc=0
# The fuzz targets first, so that CTest's summary stays the end of the run.
echo "== fuzz targets over their seeds"
"$top/scripts/fuzz-ci.sh" || rc=1
for kind in release asan; do
  echo "== $kind build"
  "$top/scripts/build.sh" "$kind"
  echo "== $kind tests"
  out=$(mktemp)
  (cd "$top/build/$kind" && ctest --output-on-failure -j "$(nproc)" --timeout 300) | tee "$out" || rc=1
  skips=$(skipped_tests "$top/build/$kind")
  if [ -n "$skips" ]; then
    echo "== $kind: skipped tests and why"
    echo "$skips"
    # CTest's closing summary again, so that it stays the end of the run.
    sed -n '/% tests passed, /,$p' "$out"
  fi
  rm -f "$out"
done
exit $rc
