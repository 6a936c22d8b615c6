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
# The tests labelled long-wait (a fixed wait of minutes on the agent's real
# clock) run in the optimised build's phase of scripts/test.sh only.
exclude+=(-LE '^long-wait$')

# Every report of every process goes to a file of its own (the directory is
# open to all: the forwarding daemon and the agent's services write theirs
# after dropping root); a report, in any try, fails the run. Only tests
# labelled timing-sensitive get a second try (scripts/testlib.sh).
. "$top/scripts/testlib.sh"
reports="$top/build/tsan/reports"
report_dir_init "$reports"
# The suppressions are read from a copy in the spool's settings directory: a
# process that dropped root may not reach the checkout (in root's home), and
# a checker that cannot read them ends the process.
spool=$(report_spool "$reports")
mkdir -p "$spool/settings"
install -m 644 "$top/tests/tsan.supp" "$spool/settings/tsan.supp"
chmod 755 "$spool/settings"
export TSAN_OPTIONS
TSAN_OPTIONS=$(with_log_path "halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}:suppressions=$spool/settings/tsan.supp" \
  "$spool/tsan")
export OLVU_REPORT_SPOOL=$spool
echo "== tsan: TSAN_OPTIONS=$TSAN_OPTIONS"
status=0
run_ctest "tsan tests" "$top/build/tsan" "${filter[@]}" "${exclude[@]}" || status=1
# The spool read again at the end of the run (scripts/test.sh does it at the
# end of the whole run).
if [ -z "${OLVU_SWEEP_AT_END:-}" ]; then
  report_sweep "$reports" "tsan tests" || status=1
fi
exit $status
