#!/usr/bin/env bash
# tsan.sh [--built] [program...] : the thread-checking run. Builds the test
# programs named (every one when none is named) with ThreadSanitizer in
# build/tsan and runs their tests there. A data race or lock-order inversion
# reported by any process, in any try, fails the run. --built: the programs
# are built already.
#
# TSAN_OPTIONS of the caller are kept: they come after the run's defaults
# (halt_on_error=1, second_deadlock_stack=1), so they may change those, and
# before the suppression file and the report files, which every run uses.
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

# Single tests left out of this run, as anchored CTest names ('prog\.Suite\.Test'),
# each with its reason; the rest of their program runs. A test goes here
# only when it holds the code to a wall-clock window that the checker's
# slowdown (several times) takes away; never for a report.
untimely=(
  # Sends 5 MB and then 1 MB of chunked body over TLS through a client whose
  # socket gives up after two seconds without progress: the checked server
  # decodes the chunks several times slower, and with other checked tests
  # beside it misses that window (every try with four copies side by side).
  # The same limits are checked by it in the other two builds.
  'unit_web\.webServer\.ChunkedBodiesAreHeldToTheLimit'
)
exclude=()
[ ${#untimely[@]} -gt 0 ] && exclude=(-E "^($(IFS='|'; echo "${untimely[*]}"))\$")

# Every report of every process goes to a file of its own (the directory is
# open to all: the forwarding daemon and the agent's services write theirs
# after dropping root).
reports="$top/build/tsan/reports"
rm -rf "$reports" && mkdir -p "$reports" && chmod 1777 "$reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}:suppressions=$top/tests/tsan.supp:log_path=$reports/tsan"
echo "== tsan: TSAN_OPTIONS=$TSAN_OPTIONS"

# A test that failed gets a second try only when it is labelled
# timing-sensitive (it waits on wall-clock windows that a loaded machine can
# miss); those that needed it are listed. A report, in any try, counts.
rc=0
tmp="$top/build/tsan/Testing/Temporary"
mkdir -p "$tmp"
rm -f "$tmp/LastTestsFailed.log"
run() { (cd "$top/build/tsan" && ctest --output-on-failure -j "${OLVU_TEST_JOBS:-$(nproc)}" --timeout 300 "$@"); }
run "${filter[@]}" "${exclude[@]}" || rc=1
failed=()
[ -f "$tmp/LastTestsFailed.log" ] && mapfile -t failed < <(sed 's/^[0-9]*://' "$tmp/LastTestsFailed.log")
if [ ${#failed[@]} -gt 0 ]; then
  rc=0
  mapfile -t timing < <(cd "$top/build/tsan" && ctest -N -L '^timing-sensitive$' "${filter[@]}" "${exclude[@]}" |
                          sed -n 's/^ *Test *#[0-9]*: //p')
  retry=()
  for t in "${failed[@]}"; do
    if printf '%s\n' "${timing[@]}" | grep -qxF -- "$t"; then retry+=("$t"); else rc=1; fi
  done
  if [ ${#retry[@]} -gt 0 ]; then
    echo "== tsan: second try of the timing-sensitive tests that failed:"
    printf '  %s\n' "${retry[@]}"
    re=$(printf '%s\n' "${retry[@]}" | sed 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd'|')
    run -R "^($re)\$" || rc=1
  fi
fi
if [ -n "$(ls -A "$reports")" ]; then
  echo "== tsan: thread-checker reports"
  cat "$reports"/*
  rc=1
fi
exit $rc
