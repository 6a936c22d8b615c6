#!/usr/bin/env bash
# Builds both builds (optimised, and debug with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in each.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
rc=0
for kind in release asan; do
  echo "== $kind build"
  "$top/scripts/build.sh" "$kind"
  echo "== $kind tests"
  (cd "$top/build/$kind" && ctest --output-on-failure -j "$(nproc)" --timeout 300) || rc=1
done
echo "== fuzz targets over their seeds"
"$top/scripts/fuzz-ci.sh" || rc=1
exit $rc
