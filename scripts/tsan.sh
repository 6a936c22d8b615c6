#!/usr/bin/env bash
# tsan.sh [--built] [program...] : the thread-checking run. Builds the test
# programs named (every one when none is named) with ThreadSanitizer in
# build/tsan and runs their tests there. A data race or lock-order inversion
# reported by any process, in any try, fails the run. --built: the programs
# are built already.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
built=0
if [ "${1:-}" = --built ]; then built=1; shift; fi
progs=("$@")
if [ $built = 0 ]; then
  "$top/scripts/build.sh" tsan "${progs[@]}"
fi
filter=()
if [ ${#progs[@]} -gt 0 ]; then
  filter=(-R "^($(IFS='|'; echo "${progs[*]}"))\\.")
fi
# Every report of every process goes to a file of its own (the directory is
# open to all: the forwarding daemon and the agent's services write theirs
# after dropping root). A test that failed on a timing window gets its
# second try as in the other runs, but a report, in any try, counts.
reports="$top/build/tsan/reports"
rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
rc=0
(cd "$top/build/tsan" &&
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp:log_path=$reports/tsan} \
    ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2 "${filter[@]}") || rc=1
if [ -n "$(ls -A "$reports")" ]; then
  echo "== tsan: thread-checker reports"
  cat "$reports"/*
  rc=1
fi
exit $rc
