#!/usr/bin/env bash
# Builds both builds (optimised, and debug with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in each, then the threaded
# tests under ThreadSanitizer. Each sanitizer build compiles while the tests
# of the build before it run. Every phase looks everywhere (scripts/testlib.sh):
# a sanitizer report of any process in any try is a file that fails the run,
# only tests labelled timing-sensitive get a second try (those that needed it
# are listed, never for a crash or a time-out), and the skipped and disabled
# tests are listed with their reasons; with CI=true a skip for a
# prerequisite that the CI machine has, or a disabled test not listed with
# its reason, fails the run. The report spools are read again at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/testlib.sh"
"$top/scripts/deps.sh"

# The thread-checking phase (scripts/tsan.sh): the threaded test programs
# built with ThreadSanitizer (build/tsan) and run there, a data race or
# lock-order inversion failing the run. OLVU_TEST_TSAN=0 leaves it out;
# `bash scripts/tsan.sh` alone runs the whole suite under the checker.
tsan_phase=${OLVU_TEST_TSAN:-1}
# The programs it runs: those whose objects are reached by several threads
# (the engine and its timers, the socket server, the storage and network
# collectors, the monitors, tasks, the BMC link, the Redfish server and its
# process, logs, updates and upgrades, log collection, host information, the
# link modes), the forwarding daemon, the monitor as a whole, the agent's
# tasks and link modes end to end, and the whole agent at rest and under load
# (short timers, many readers). Whole programs only: a single test that
# cannot keep its wall-clock windows under the checker is left out in
# scripts/tsan.sh, with its reason.
tsan_tests=(unit_engine unit_timer unit_socket unit_raid unit_nic unit_netcfg unit_watchdog unit_tasks
  unit_evmon unit_diskdetect unit_cdev unit_bmclink unit_web unit_redproc unit_logs unit_update unit_upgrade
  unit_asyncupdate unit_logcollect unit_hostinfo unit_linkmode
  e2e_cdev e2e_monitor e2e_linkmode e2e_tasks e2e_agent e2e_load)

# Wall time of each phase, printed when it ends and again as a table at the
# end of the run, so that a slow phase shows in every log.
phases=()
run_start=$(date +%s)
phase_start() { phase_name=$1; phase_t0=$(date +%s); echo "== $1"; }
# record_phase <name> <seconds> [remark]: the phase's line now and in the table.
record_phase() {
  local secs=$2 remark=${3:+ $3}
  phases+=("$(printf '%-16s %4dm%02ds%s' "$1" $((secs / 60)) $((secs % 60)) "$remark")")
  echo "== $1 took $((secs / 60))m$((secs % 60))s$remark"
}
phase_end() { record_phase "$phase_name" $(( $(date +%s) - phase_t0 )); }
print_times() {
  local secs=$(( $(date +%s) - run_start ))
  echo "== wall time per phase"
  printf '  %s\n' "${phases[@]}"
  printf '  %-16s %4dm%02ds\n' total $((secs / 60)) $((secs % 60))
}
# The verdict of each phase that ran, repeated at the very end: what failed
# (the test names, the report files) shows even where only the log's tail is
# kept.
fuzz_verdict=""
test_dirs=("$top/build/release" "$top/build/asan" "$top/build/tsan")
for d in "${test_dirs[@]}"; do rm -f "$d/Testing/Temporary/verdict.txt"; done
print_verdicts() {
  echo "== verdict per phase"
  [ -n "$fuzz_verdict" ] && echo "  $fuzz_verdict"
  run_summary "${test_dirs[@]}"
  [ -n "${bg_failed:-}" ] && echo "  $bg_failed build: FAILED (its output is above)"
  return 0
}

rc=0
# The fuzz targets first, so that CTest's summary stays the end of the run.
phase_start "fuzz pass"
if "$top/scripts/fuzz-ci.sh"; then fuzz_verdict="fuzz pass: passed"
else rc=1; fuzz_verdict="fuzz pass: FAILED (the failing target's output is above)"; fi
phase_end

# A build beside a test run: the tests leave much of the machine idle (the
# whole-agent tests wait on the agent's timers), so the next build runs
# meanwhile at the lowest priority, where it takes only what the tests leave.
# Its output is kept and printed when it has ended.
bg_pid=""
bg_start() {
  bg_kind=$1; shift
  bg_log="$top/build/$bg_kind-build.log"
  bg_end="$top/build/$bg_kind-build.end"
  mkdir -p "$top/build"
  rm -f "$bg_end"
  bg_t0=$(date +%s)
  echo "== $bg_kind build (beside the tests, output in $bg_log)"
  # A session of its own, so that a run ended early can end the whole
  # build. Where the kernel groups processes by session for its fair share,
  # the session's group gets the lowest priority too (otherwise the build
  # would get half the machine whatever its nice value).
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null
    nice -n 19 "$@"; rc=$?; date +%s >"$0"; exit $rc' "$bg_end" "$top/scripts/build.sh" "$bg_kind" "$@" \
    >"$bg_log" 2>&1 &
  bg_pid=$!
}
bg_wait() {
  local status=0
  wait "$bg_pid" || status=$?
  bg_pid=""
  cat "$bg_log"
  local t1
  t1=$(cat "$bg_end" 2>/dev/null || date +%s)
  record_phase "$bg_kind build" $(( t1 - bg_t0 )) "(beside the tests)"
  if [ $status -ne 0 ]; then
    echo "== $bg_kind build failed" >&2
    bg_failed=$bg_kind
    exit $status
  fi
}
# A run ended early leaves no build behind.
trap 'if [ -n "$bg_pid" ]; then kill -- "-$bg_pid" 2>/dev/null || true; fi; print_times; print_verdicts' EXIT

# The tests of build directory $1 (scripts/testlib.sh run_ctest; further
# arguments go to CTest), their sanitizer reports in build/$1/reports.
ran_kinds=()
run_tests() {
  local kind=$1
  shift
  ran_kinds+=("$kind")
  phase_start "$kind tests"
  report_dir_init "$top/build/$kind/reports"
  (sanitizer_reports_to "$top/build/$kind/reports" && run_ctest "$kind tests" "$top/build/$kind" "$@") || rc=1
  phase_end
}
# The tests labelled long-wait sit out a fixed wait of the agent on its real
# clock (the 300 s offline wait before it registers again): they run in the
# optimised build's phase only, where they cost the run the least (the
# sanitizer build compiles beside it); the code they drive runs in the
# sanitizer phases through the other tests of its programs.
long_wait=(-LE '^long-wait$')

phase_start "release build"
"$top/scripts/build.sh" release
phase_end
bg_start asan
run_tests release
bg_wait
if [ "$tsan_phase" = 1 ]; then
  bg_start tsan "${tsan_tests[@]}"
fi
run_tests asan "${long_wait[@]}"
if [ "$tsan_phase" = 1 ]; then
  bg_wait
  phase_start "tsan tests"
  ran_kinds+=(tsan)
  OLVU_SWEEP_AT_END=1 "$top/scripts/tsan.sh" --built "${tsan_tests[@]}" || rc=1
  phase_end
fi
# The report spools read again now: a report that a process wrote after its
# test ended (and after its phase collected the spool) fails the run too.
for kind in "${ran_kinds[@]}"; do
  report_sweep "$top/build/$kind/reports" "$kind tests" || rc=1
done
exit $rc
