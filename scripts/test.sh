#!/usr/bin/env bash
# Builds the optimised build and runs every test there, then the threaded
# tests under ThreadSanitizer, then every test again in the debug build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz pass. The
# sanitizer builds compile one after the other while the tests run. Every phase looks everywhere (scripts/testlib.sh):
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
test_dirs=("$top/build/release" "$top/build/tsan" "$top/build/asan")
for d in "${test_dirs[@]}"; do rm -f "$d/Testing/Temporary/verdict.txt"; done
print_verdicts() {
  echo "== verdict per phase"
  run_summary "${test_dirs[@]}"
  [ -n "$fuzz_verdict" ] && echo "  $fuzz_verdict"
  [ -n "${bg_failed:-}" ] && echo "  $bg_failed build: FAILED (its output is above)"
  return 0
}

rc=0

# The sanitizer builds beside the test runs: the tests leave much of the
# machine idle (the whole-agent tests wait on the agent's timers), so the
# builds run meanwhile at the lowest priority, where they take only what the
# tests leave. They run one after the other in one background job: the
# thread checker's first (it compiles only the threaded programs), then the
# ASan+UBSan one. So the thread checker's phase, whose whole-agent tests
# wait most, runs beside the end of the ASan+UBSan build, and the ASan+UBSan
# phase ends the run. Each build's output is kept and printed once it has
# ended.
# bg_start <kind> [target...] [-- <kind> [target...]]...
bg_pid=""
bg_start() {
  mkdir -p "$top/build"
  local a
  for a in "$@"; do
    case "$a" in asan|tsan|release) rm -f "$top/build/$a-build.end" "$top/build/$a-build.start" ;; esac
  done
  echo "== $(printf '%s\n' "$@" | grep -xE 'asan|tsan|release' | paste -sd' ') build, one after the other (beside the tests, output in $top/build/<kind>-build.log)"
  # A session of its own, so that a run ended early can end the whole
  # job. Where the kernel groups processes by session for its fair share,
  # the session's group gets the lowest priority too (otherwise the builds
  # would get half the machine whatever their nice value). Each build ends
  # with "<time> <exit status>" in build/<kind>-build.end, written whole.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null
    top=$0
    while [ $# -gt 0 ]; do
      kind=$1; shift; targets=()
      while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
      [ $# -gt 0 ] && shift
      date +%s >"$top/build/$kind-build.start"
      nice -n 19 "$top/scripts/build.sh" "$kind" ${targets[@]+"${targets[@]}"} >"$top/build/$kind-build.log" 2>&1
      rc=$?
      echo "$(date +%s) $rc" >"$top/build/$kind-build.end.new"
      mv "$top/build/$kind-build.end.new" "$top/build/$kind-build.end"
      [ $rc = 0 ] || exit $rc
    done' "$top" "$@" </dev/null >/dev/null 2>&1 &
  bg_pid=$!
}
# job_running <pid>: whether a background job still runs (a job that ended
# is a zombie until it is waited for). The jobs' ends are read from their
# .end files, not from `wait`, which can return before the job has ended.
job_running() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || true
  [ -n "$state" ] && [ "$state" != Z ]
}
# bg_wait <kind> [last]: waits for that build's end (the job's own end too
# when it is the job's last build), prints its output and fails the run if
# it failed.
bg_wait() {
  local kind=$1 last=${2:-} end="$top/build/$1-build.end" t0 t1 status
  while [ ! -e "$end" ] && job_running "$bg_pid"; do sleep 2; done
  cat "$top/build/$kind-build.log" 2>/dev/null || true
  t0=$(cat "$top/build/$kind-build.start" 2>/dev/null || date +%s)
  if [ -e "$end" ]; then
    read -r t1 status <"$end"
  else
    t1=$(date +%s); status=1
    echo "== $kind build: the background job ended without finishing it" >&2
  fi
  if [ -n "$last" ] || [ "$status" != 0 ]; then
    wait "$bg_pid" 2>/dev/null || true
    bg_pid=""
  fi
  record_phase "$kind build" $(( t1 - t0 )) "(beside the tests)"
  if [ "$status" != 0 ]; then
    echo "== $kind build failed" >&2
    bg_failed=$kind
    exit 1
  fi
  return 0
}
# The fuzz pass (scripts/fuzz-ci.sh) runs beside the whole-agent tests that
# start the last phase: they leave the machine mostly idle, and nothing
# else is left to build then. It runs in a session of its own (so that a run
# ended early ends it whole) at the tests' priority: a fuzz target's bound
# on one input is wall-clock time, which a pass starved of CPU would
# overrun. Its output is printed, and its verdict given, once that phase
# has ended. Its few seconds of fuzzing per target are a wall-clock bound
# too, so on a busy machine they try fewer inputs; every seed and every
# input that once crashed a target is still run.
fuzz_pid=""
fuzz_start() {
  mkdir -p "$top/build"
  rm -f "$top/build/fuzz-pass.end" "$top/build/fuzz-pass.log"
  setsid bash -c 'top=$0
    t0=$(date +%s)
    "$top/scripts/fuzz-ci.sh" >"$top/build/fuzz-pass.log" 2>&1
    rc=$?
    echo "$t0 $(date +%s) $rc" >"$top/build/fuzz-pass.end.new"
    mv "$top/build/fuzz-pass.end.new" "$top/build/fuzz-pass.end"' "$top" </dev/null >/dev/null 2>&1 &
  fuzz_pid=$!
  echo "== fuzz pass (beside the tests, output in $top/build/fuzz-pass.log)"
}
fuzz_wait() {
  local t0 t1 status
  while [ ! -e "$top/build/fuzz-pass.end" ] && job_running "$fuzz_pid"; do sleep 2; done
  wait "$fuzz_pid" 2>/dev/null || true
  fuzz_pid=""
  echo "== fuzz pass"
  cat "$top/build/fuzz-pass.log" 2>/dev/null || true
  if [ -e "$top/build/fuzz-pass.end" ]; then
    read -r t0 t1 status <"$top/build/fuzz-pass.end"
  else
    t0=$(date +%s); t1=$t0; status=1
  fi
  record_phase "fuzz pass" $(( t1 - t0 )) "(beside the tests)"
  if [ "$status" = 0 ]; then fuzz_verdict="fuzz pass: passed"
  else rc=1; fuzz_verdict="fuzz pass: FAILED (the failing target's output is above)"; fi
}
# A run ended early leaves no build or fuzz pass behind.
trap 'for p in "$bg_pid" "$fuzz_pid"; do if [ -n "$p" ]; then kill -- "-$p" 2>/dev/null || true; fi; done; print_times; print_verdicts' EXIT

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
if [ "$tsan_phase" = 1 ]; then
  bg_start tsan "${tsan_tests[@]}" -- asan
else
  bg_start asan
fi
run_tests release
if [ "$tsan_phase" = 1 ]; then
  bg_wait tsan
  phase_start "tsan tests"
  ran_kinds+=(tsan)
  OLVU_SWEEP_AT_END=1 "$top/scripts/tsan.sh" --built "${tsan_tests[@]}" || rc=1
  phase_end
fi
bg_wait asan last
fuzz_start
run_tests asan "${long_wait[@]}"
fuzz_wait
# The report spools read again now: a report that a process wrote after its
# test ended (and after its phase collected the spool) fails the run too.
for kind in "${ran_kinds[@]}"; do
  report_sweep "$top/build/$kind/reports" "$kind tests" || rc=1
done
exit $rc
