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
# after dropping root); a report, in any try, fails the run. Only tests
# labelled timing-sensitive get a second try (scripts/testlib.sh).
. "$top/scripts/testlib.sh"
reports="$top/build/tsan/reports"
report_dir_init "$reports"
export TSAN_OPTIONS
TSAN_OPTIONS=$(with_log_path "${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp}" \
  "$reports/tsan")
run_ctest "tsan tests" "$top/build/tsan" "${filter[@]}"
