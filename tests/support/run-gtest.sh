#!/usr/bin/env bash
# run-gtest.sh [--limit <seconds>] <command...> : runs one test of a test
# program (CTest's command line of a discovered test: the program, possibly
# behind own-netns.sh, with --gtest_filter=<Suite.Name>) and decides its
# result from GoogleTest's own record of the run, never from its output:
#  - it passes only when the program ended with status 0 AND wrote its
#    record (GoogleTest writes it when it reaches the end of its run: a test
#    that leaves early, by exit(0) after a failed assertion, writes none),
#    the record, read as XML (xmllint), holds a test that completed and no
#    failure;
#  - it is skipped (exit status 77, the tests' SKIP_RETURN_CODE) only when
#    the record says so; the reason, taken from the record, is printed and
#    written to $OLVU_TEST_RECORDS/<program>.<Suite.Name>.skip for the test
#    command's list. The program's own exit status 77 is a failure;
#  - the test's processes are those of a cgroup of its own (cgroup2, where
#    this user can make one beside its own: every process the test starts
#    stays in it, whatever its session or environment) and those that carry
#    the run's mark (OLVU_TEST_RUN) in their environment. One left running
#    when the program ended fails the test: it is listed, sent SIGTERM (a
#    sanitizer build's process writes its report then) and killed 3 s later,
#    so that nothing of the test stays on the machine;
#  - with --limit (CTest's time-out of the test), a test still running a
#    fifth of it before it ends: the backtrace of every thread of every process of
#    the test is printed (gdb in batch mode, all at once, held to a bound),
#    then they are killed and the test fails;
#  - a program ended by a signal ends this script by the same signal, so
#    that CTest sees the crash.
# A failure that a second try must not forgive (a time-out, a process left
# running, a missing record) is written to
# $OLVU_TEST_RECORDS/<program>.<Suite.Name>.kind for the test command
# (scripts/testlib.sh). The listing of the tests (--gtest_list_tests, CTest's
# discovery) passes through unchanged.
#
# run-gtest.sh --how-found : "cgroup" when the tests' processes are found by
# a cgroup of their own here, else "mark".
#
# run-gtest.sh --end-left <dir> : the processes of the tests whose runner
# CTest killed on its time-out (their record directories are left in <dir>,
# the test command's OLVU_GTEST_TMP), listed and killed, their cgroups and
# record directories removed; 1 when there was such a process.
set -u
shopt -s globstar nullglob
how_found=0
[ "${1:-}" = --how-found ] && how_found=1
limit=""
if [ "${1:-}" = --limit ]; then
  limit=$2
  shift 2
fi
for a in "$@"; do
  case "$a" in --gtest_list_tests) exec "$@" ;; esac
done
name=""
prev=""
for a in "$@"; do
  case "$a" in --gtest_filter=*) name="${prev##*/}.${a#--gtest_filter=}" ;; esac
  prev=$a
done
# (Shell built-ins where they serve: this runs once per test.)
# (In the test command's directory for them where it gives one: a test
# killed on its time-out never reaches the removal below.)
rec=$(mktemp -d "${OLVU_GTEST_TMP:-${TMPDIR:-/tmp}}/olvu-gtest.XXXXXX") || exit 1
tag=${rec##*/}
mark="OLVU_TEST_RUN=$tag"
say() { echo "run-gtest: $*"; }

# kind <what>: the failure's kind, for the test command's retry decision.
kind() {
  if [ -n "${OLVU_TEST_RECORDS:-}" ] && [ -n "$name" ]; then
    # A parameterised test's name holds slashes.
    printf '%s\n' "$1" >"$OLVU_TEST_RECORDS/${name//\//:}.kind"
  fi
}

# This script's own cgroup in the cgroup2 hierarchy (the mount whose root is
# the hierarchy's), where the tests' cgroups are made.
cgroup_home() {
  local mnt path
  mnt=$(sed -n 's/^[0-9]* [0-9]* [^ ]* \/ \([^ ]*\) .* - cgroup2 .*/\1/p' /proc/self/mountinfo | head -1)
  path=$(sed -n 's/^0:://p' /proc/self/cgroup)
  [ -n "$mnt" ] && [ -n "$path" ] && echo "$mnt${path%/}"
}
# The test's cgroup, where it can be made. Empty ones that runners CTest
# killed left beside it go first.
cg=""
cgroup_make() {
  local home old runner dirs d
  home=$(cgroup_home) || return 0
  for old in "$home"/olvu-test.*/; do
    runner=${old#"$home"/olvu-test.}
    runner=${runner%%.*}
    [ -d "/proc/$runner" ] && continue
    dirs=("${old%/}"/**/)
    for ((d = ${#dirs[@]} - 1; d >= 0; d--)); do rmdir "${dirs[d]}" 2>/dev/null; done
  done
  local d="$home/olvu-test.$$.$tag"
  mkdir "$d" 2>/dev/null && [ -w "$d/cgroup.procs" ] && cg=$d
  return 0
}
# Removes the test's cgroup and those under it, killing what is left.
cgroup_remove() {
  [ -n "$cg" ] && [ -d "$cg" ] || return 0
  [ -e "$cg/cgroup.kill" ] && echo 1 >"$cg/cgroup.kill" 2>/dev/null
  local i d dirs
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    # The deepest first.
    dirs=("$cg"/**/)
    for ((d = ${#dirs[@]} - 1; d >= 0; d--)); do rmdir "${dirs[d]}" 2>/dev/null; done
    [ -d "$cg" ] || return 0
    sleep 0.1
  done
  say "the test's cgroup $cg could not be removed"
}
trap 'cgroup_remove; rm -rf "$rec"' EXIT
[ -z "$name" ] || printf '%s\n' "$name" >"$rec/test"

# The processes of the test, this script's own excepted: those of its
# cgroup (and of any under it) and those that carry the run's mark. (Few
# processes started: on a busy machine each takes a while.)
members() {
  local f pid
  local -A seen=([$$]=1)
  if [ -n "$cg" ]; then
    for f in "$cg"/**/cgroup.procs; do
      while read -r pid; do
        [ -n "${seen[$pid]:-}" ] || { seen[$pid]=1; echo "$pid"; }
      done <"$f" 2>/dev/null
    done
  fi
  for f in $(grep -lsaF -- "$mark" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ -n "${seen[$pid]:-}" ] || { seen[$pid]=1; echo "$pid"; }
  done
}

cmdline() { { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null; }

# stacks <pid>...: each process with its command line and the backtrace of
# each of its threads. The debugger runs on all of them at once, each held
# to $bound s and its first 1000 lines, so that the whole stays within the
# time left before CTest's own time-out.
stacks() {
  local p gdbs=() shown=0
  if ! command -v gdb >/dev/null 2>&1; then
    say "no debugger (gdb, Debian package gdb) here to show the threads"
  else
    for p in "$@"; do
      [ $shown -lt 16 ] || break
      cmdline "$p" >"$rec/cmdline.$p"
      timeout -k 2 "$bound" gdb -batch -nx -iex 'set auto-load off' -iex 'set debuginfod enabled off' -p "$p" \
        -ex 'thread apply all bt' </dev/null >"$rec/stacks.$p" 2>&1 &
      gdbs+=($!)
      shown=$((shown + 1))
    done
    [ ${#gdbs[@]} = 0 ] || { wait "${gdbs[@]}"; } 2>/dev/null
  fi
  for p in "$@"; do
    [ -f "$rec/cmdline.$p" ] || cmdline "$p" >"$rec/cmdline.$p"
    say "process $p: $(<"$rec/cmdline.$p")"
    if [ -f "$rec/stacks.$p" ]; then
      grep -v -e '^\[New LWP ' -e '^\[Thread debugging using ' -e '^Using host libthread_db ' "$rec/stacks.$p" |
        head -1000 | sed 's/^/  /'
    else
      echo "  (not shown: more than 16 processes)"
    fi
  done
}

# left_after <tenths of a second>: the processes still running once the
# program has ended, given that long to end (one that was told to end as
# the test finished).
now() { echo "${EPOCHREALTIME/./}"; }
left_after() {
  local end=$(($(now) + $1 * 100000)) left
  left=$(members)
  while [ -n "$left" ] && [ "$(now)" -lt $end ]; do
    sleep 0.1
    left=$(members)
  done
  echo "$left"
}

if [ "${1:-}" = --end-left ]; then
  trap - EXIT
  rm -rf "$rec"
  any=0
  home=$(cgroup_home) || home=""
  for rec in "$2"/olvu-gtest.*/; do
    rec=${rec%/}
    tag=${rec##*/}
    mark="OLVU_TEST_RUN=$tag"
    test=$(cat "$rec/test" 2>/dev/null) || test=$tag
    for cg in "" ${home:+"$home"/olvu-test.*."$tag"}; do
      left=$(members)
      if [ -n "$left" ]; then
        any=1
        say "$test, ended by CTest on its time-out, left these processes running (killed; each fails the run):"
        for p in $left; do
          c=$(cmdline "$p")
          [ -z "$c" ] || echo "  $p: $c"
          kill -KILL "$p" 2>/dev/null
        done
      fi
      cgroup_remove
    done
    rm -rf "$rec"
  done
  exit $any
fi
cgroup_make
if [ $how_found = 1 ]; then
  if [ -n "$cg" ]; then echo cgroup; else echo mark; fi
  exit 0
fi
if [ -n "$cg" ]; then
  OLVU_TEST_RUN=$tag sh -c 'echo 0 >"$0/cgroup.procs" 2>/dev/null; exec "$@"' "$cg" "$@" \
    "--gtest_output=xml:$rec/result.xml" &
else
  OLVU_TEST_RUN=$tag "$@" "--gtest_output=xml:$rec/result.xml" &
fi
pid=$!

status=""
if [ -n "$limit" ]; then
  # The stacks are taken at the deadline, a fifth of the limit (at least
  # 30 s, at most half of it) before CTest's; the debugger gets half of that
  # margin (on a busy machine it takes several seconds to attach), the rest
  # is for the kill and the clean-up, which take seconds there too.
  margin=$((limit / 5 > 30 ? limit / 5 : 30))
  [ $margin -le $((limit / 2)) ] || margin=$((limit / 2))
  deadline=$((limit - margin))
  bound=$((margin / 2 > 1 ? margin / 2 : 1))
  sleep "$deadline" &
  timer=$!
  ended=""
  wait -n -p ended "$pid" "$timer"
  st=$?
  if [ "$ended" = "$pid" ]; then
    status=$st
    kill "$timer" 2>/dev/null
    wait "$timer" 2>/dev/null
  else
    say "the test did not end within $deadline s (its time-out is $limit s); the threads of its processes:"
    # The program first, then what it started.
    stacks $( { echo "$pid"; members; } | awk '!seen[$0]++')
    disown "$pid"
    for p in $pid $(members); do kill -KILL "$p" 2>/dev/null; done
    cgroup_remove
    say "the test's processes were killed: it fails (no second try)"
    kind Timeout
    exit 1
  fi
fi
[ -n "$status" ] || { wait "$pid"; status=$?; }

# A process left behind: given 2 s to end, then listed, sent SIGTERM, and
# killed 3 s later.
left=$(left_after 20)
if [ -n "$left" ]; then
  say "the test left these processes running (each fails it):"
  for p in $left; do
    c=$(cmdline "$p")
    [ -z "$c" ] || echo "  $p: $c"
  done
  for p in $left; do kill -TERM "$p" 2>/dev/null; done
  left=$(left_after 30)
  for p in $left; do kill -KILL "$p" 2>/dev/null; done
  kind "Left processes"
  [ $status = 0 ] && status=1
fi

if [ $status -gt 128 ] && [ $status -lt 160 ]; then
  sig=$((status - 128))
  say "the test program was ended by signal $sig"
  ulimit -c 0
  trap - EXIT
  cgroup_remove
  rm -rf "$rec"
  trap - "$sig" 2>/dev/null
  kill -s "$sig" $$
  exit $status
fi
if [ $status = 77 ]; then
  say "the test program itself ended with status 77, which only a skip in its record gives: it fails"
  exit 1
fi
[ $status = 0 ] || exit $status

if [ ! -s "$rec/result.xml" ]; then
  say "the test program ended with status 0 before the end of its run (no result record): it fails"
  kind "No record"
  exit 1
fi
if ! command -v xmllint >/dev/null 2>&1; then
  say "xmllint (Debian package libxml2-utils) is missing: the result record cannot be read, so the test fails"
  exit 1
fi
# The record as XML: the number of tests it says it ran, its test cases, the
# failures, the test cases skipped and those completed.
counts=$(xmllint --xpath 'concat(number(/testsuites/@tests), " ", count(//testcase), " ", count(//failure), " ",
  count(//testcase[@result="skipped"]), " ", count(//testcase[@result="completed"]))' "$rec/result.xml" 2>/dev/null)
if ! [[ $counts =~ ^([0-9]+)\ ([0-9]+)\ ([0-9]+)\ ([0-9]+)\ ([0-9]+)$ ]]; then
  say "the result record cannot be read as XML: it fails"
  exit 1
fi
read -r tests cases failures skipped completed <<<"$counts"
if [ "$tests" = 0 ] || [ "$cases" = 0 ] || { [ "$skipped" = 0 ] && [ "$completed" = 0 ]; }; then
  say "the result record holds no test run: it fails"
  exit 1
fi
if [ "$failures" != 0 ]; then
  say "the result record holds a failure: it fails"
  exit 1
fi
if [ "$skipped" != 0 ] && [ "$completed" = 0 ]; then
  # The reason: the skip's message without its first line (file:line).
  reason=$(xmllint --xpath 'string((//testcase[@result="skipped"])[1]/skipped/@message)' "$rec/result.xml" 2>/dev/null |
    tail -n +2 | paste -sd' ')
  [ -n "$reason" ] || reason="(no reason given)"
  say "skipped: $reason"
  if [ -n "${OLVU_TEST_RECORDS:-}" ] && [ -n "$name" ]; then
    printf '%s\n' "$reason" >"$OLVU_TEST_RECORDS/${name//\//:}.skip"
  fi
  exit 77
fi
exit 0
