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
# A test with a time-out of its own (a long wait of the agent's) says so in
# its environment, which its program does not inherit.
case "${OLVU_TEST_LIMIT:-}" in
  '' | *[!0-9]*) ;;
  *) limit=$OLVU_TEST_LIMIT ;;
esac
unset OLVU_TEST_LIMIT
for a in "$@"; do
  case "$a" in --gtest_list_tests) exec "$@" ;; esac
done
name=""
prev=""
for a in "$@"; do
  case "$a" in --gtest_filter=*) name="${prev##*/}.${a#--gtest_filter=}" ;; esac
  prev=$a
done
# (Shell built-ins where they serve, and as few programs started as can
# be: this runs once per test, and on a busy machine each program started
# costs about as much as a small test.)
say() { echo "run-gtest: $*"; }
# The file and directory commands it needs as the shell's own loadable
# built-ins where they are installed (Debian package bash-builtins): each
# program started costs more than the call itself. Where they are not, the
# programs of the same names serve.
for b in mkdir mkfifo rmdir rm sleep; do enable -f "/usr/lib/bash/$b" "$b" 2>/dev/null; done

# kind <what>: the failure's kind, for the test command's retry decision.
kind() {
  if [ -n "${OLVU_TEST_RECORDS:-}" ] && [ -n "$name" ]; then
    # A parameterised test's name holds slashes.
    printf '%s\n' "$1" >"$OLVU_TEST_RECORDS/${name//\//:}.kind"
  fi
}

# This script's own cgroup in the cgroup2 hierarchy (the mount whose root is
# the hierarchy's), where the tests' cgroups are made: set in `home`, empty
# where there is none.
cgroup_home() {
  local line mnt="" path="" re='^[0-9]+ [0-9]+ [^ ]+ / ([^ ]+) .* - cgroup2 '
  home=""
  while IFS= read -r line; do
    [[ $line =~ $re ]] && { mnt=${BASH_REMATCH[1]}; break; }
  done </proc/self/mountinfo
  while IFS= read -r line; do
    [[ $line == 0::* ]] && path=${line#0::}
  done </proc/self/cgroup
  [ -n "$mnt" ] && [ -n "$path" ] && home=$mnt${path%/}
  return 0
}
# cgroup_stat <cgroup> <file> <key>: the value of <key> in a flat-keyed file
# of the cgroup (cgroup.events, cgroup.stat), set in `value`; empty when it
# cannot be read.
cgroup_stat() {
  local k v
  value=""
  while read -r k v; do [ "$k" = "$3" ] && value=$v; done 2>/dev/null <"$1/$2"
  return 0
}
# The test's record directory `rec` (in the test command's directory for
# them where it gives one: a test killed on its time-out never reaches the
# removal below), its tag, and its cgroup `cg` where one can be made, made
# by one program. The record directory must be a new one of this user's (as
# mktemp makes it); another name is tried otherwise. Empty cgroups that
# runners CTest killed left beside the test's go first.
cg=""
rec=""
make_dirs() {
  local home old runner dirs d base=${OLVU_GTEST_TMP:-${TMPDIR:-/tmp}} try
  cgroup_home
  if [ -n "$home" ]; then
    for old in "$home"/olvu-test.*/; do
      runner=${old#"$home"/olvu-test.}
      runner=${runner%%.*}
      [ -d "/proc/$runner" ] && continue
      dirs=("${old%/}"/**/)
      for ((d = ${#dirs[@]} - 1; d >= 0; d--)); do rmdir "${dirs[d]}" 2>/dev/null; done
    done
  fi
  for try in 1 2 3 4 5 6 7 8; do
    printf -v tag 'olvu-gtest.%08x%02x' "$SRANDOM" $((SRANDOM % 256))
    d=""
    [ -z "$home" ] || d="$home/olvu-test.$$.$tag"
    mkdir -m 700 -- "$base/$tag" ${d:+"$d"} 2>/dev/null
    if [ -d "$base/$tag" ] && [ ! -L "$base/$tag" ] && [ -O "$base/$tag" ] && [ ! -e "$base/$tag/test" ]; then
      rec=$base/$tag
      if [ -n "$d" ] && [ -d "$d" ]; then
        if [ -w "$d/cgroup.procs" ]; then cg=$d; else rmdir "$d" 2>/dev/null; fi
      fi
      return 0
    fi
    [ -z "$d" ] || rmdir "$d" 2>/dev/null
  done
  say "no record directory can be made in $base"
  exit 1
}
# Removes the test's cgroup and those under it, killing what is left.
cgroup_remove() {
  [ -n "$cg" ] && [ -d "$cg" ] || return 0
  local i d dirs value
  cgroup_stat "$cg" cgroup.events populated
  [ "$value" = 0 ] || { [ -e "$cg/cgroup.kill" ] && echo 1 >"$cg/cgroup.kill"; } 2>/dev/null
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    # The deepest first (the tree is walked only when it has one).
    cgroup_stat "$cg" cgroup.stat nr_descendants
    dirs=("$cg/")
    [ "$value" = 0 ] || dirs=("$cg"/**/)
    for ((d = ${#dirs[@]} - 1; d >= 0; d--)); do rmdir "${dirs[d]}" 2>/dev/null; done
    [ -d "$cg" ] || return 0
    sleep 0.1
  done
  say "the test's cgroup $cg could not be removed"
}

# The processes of the test, this script's own excepted, set in `found`:
# those of its cgroup (and of any under it) and those that carry the run's
# mark. (No subshell, and one program started: on a busy machine each takes
# a while.)
members() {
  local f pid
  local -A seen=([$$]=1)
  found=()
  # (The cgroup's tree is walked only when a process runs in it.)
  local value=1
  [ -z "$cg" ] || cgroup_stat "$cg" cgroup.events populated
  if [ -n "$cg" ] && [ "$value" != 0 ]; then
    for f in "$cg"/**/cgroup.procs; do
      while read -r pid; do
        [ -n "${seen[$pid]:-}" ] || { seen[$pid]=1; found+=("$pid"); }
      done 2>/dev/null <"$f"
    done
  fi
  # The mark serves where the test has no cgroup: every process the test
  # starts stays in the cgroup (only root moves a process out of one, and
  # nothing the tests run does). (Each variable of an environment whole: no
  # other tag that begins with this one.)
  [ -z "$cg" ] || return 0
  for f in $(grep -lsazxF -- "$mark" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ -n "${seen[$pid]:-}" ] || { seen[$pid]=1; found+=("$pid"); }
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
# the test finished), set in `found`.
left_after() {
  local end=$((${EPOCHREALTIME/./} + $1 * 100000))
  members
  while [ ${#found[@]} -gt 0 ] && [ "${EPOCHREALTIME/./}" -lt $end ]; do
    sleep 0.1
    members
  done
}

if [ "${1:-}" = --end-left ]; then
  any=0
  cgroup_home
  for rec in "$2"/olvu-gtest.*/; do
    rec=${rec%/}
    tag=${rec##*/}
    mark="OLVU_TEST_RUN=$tag"
    test=$(cat "$rec/test" 2>/dev/null) || test=$tag
    for cg in "" ${home:+"$home"/olvu-test.*."$tag"}; do
      members
      if [ ${#found[@]} -gt 0 ]; then
        any=1
        say "$test, ended by CTest on its time-out, left these processes running (killed; each fails the run):"
        for p in "${found[@]}"; do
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
make_dirs
mark="OLVU_TEST_RUN=$tag"
trap 'cgroup_remove; rm -rf "$rec"' EXIT
[ -z "$name" ] || printf '%s\n' "$name" >"$rec/test"
if [ $how_found = 1 ]; then
  if [ -n "$cg" ]; then echo cgroup; else echo mark; fi
  exit 0
fi
# The program runs under a subshell that moves itself into the cgroup and
# writes the program's exit status to a FIFO, which this script reads, with
# the deadline as the read's time-out. (Not the shell's `wait` on the
# program: under load bash 5.2 can miss a child that ends while it starts
# to wait, so that `wait -n` on the program and a timer lasts to the
# deadline, and `wait <pid>` says "No record of process" and returns before
# the program has ended.) The subshell's own messages (a program ended by a
# signal) go nowhere; the program keeps the test's output. The subshell
# alone holds the FIFO's writing end: should it end without writing, the
# read ends.
mkfifo -m 600 "$rec/end"
exec {endfd}<>"$rec/end"
(
  export OLVU_TEST_RUN=$tag
  [ -z "$cg" ] || echo 0 >"$cg/cgroup.procs" 2>/dev/null
  exec {err}>&2 2>/dev/null
  "$@" "--gtest_output=xml:$rec/result.xml" 2>&$err {err}>&- {endfd}>&-
  echo $? >&$endfd
) &
pid=$!
exec {endrd}<"$rec/end" {endfd}>&-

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
  read -r -t "$deadline" -u "$endrd" status
  if [ $? -gt 128 ]; then
    say "the test did not end within $deadline s (its time-out is $limit s); the threads of its processes:"
    # The program first (the subshell's child), then what it started; the
    # subshell itself is not shown.
    members
    procs=()
    read -r -a procs 2>/dev/null <"/proc/$pid/task/$pid/children"
    for p in "${found[@]}"; do
      [ "$p" = "$pid" ] || [[ " ${procs[*]} " == *" $p "* ]] || procs+=("$p")
    done
    stacks "${procs[@]}"
    disown "$pid"
    members
    for p in $pid "${found[@]}"; do kill -KILL "$p" 2>/dev/null; done
    cgroup_remove
    say "the test's processes were killed: it fails (no second try)"
    kind Timeout
    exit 1
  fi
else
  read -r -u "$endrd" status
fi
# The subshell ends once it has written.
wait "$pid" 2>/dev/null
if ! [[ $status =~ ^[0-9]+$ ]]; then
  say "the test program's status was not written (the process that waited for it was killed): it fails"
  status=1
fi

# A process left behind: given 2 s to end, then listed, sent SIGTERM, and
# killed 3 s later.
left_after 20
if [ ${#found[@]} -gt 0 ]; then
  say "the test left these processes running (each fails it):"
  for p in "${found[@]}"; do
    c=$(cmdline "$p")
    [ -z "$c" ] || echo "  $p: $c"
  done
  for p in "${found[@]}"; do kill -TERM "$p" 2>/dev/null; done
  left_after 30
  for p in "${found[@]}"; do kill -KILL "$p" 2>/dev/null; done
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
# The record as XML, in one reading: the number of tests it says it ran, its
# test cases, the failures, the test cases skipped and those completed, then
# the message of the first skip.
record=$(xmllint --xpath 'concat(number(/testsuites/@tests), " ", count(//testcase), " ", count(//failure), " ",
  count(//testcase[@result="skipped"]), " ", count(//testcase[@result="completed"]), " ",
  string((//testcase[@result="skipped"])[1]/skipped/@message))' "$rec/result.xml" 2>/dev/null)
if ! [[ ${record%%$'\n'*} =~ ^([0-9]+)\ ([0-9]+)\ ([0-9]+)\ ([0-9]+)\ ([0-9]+)\  ]]; then
  if ! command -v xmllint >/dev/null 2>&1; then
    say "xmllint (Debian package libxml2-utils) is missing: the result record cannot be read, so the test fails"
  else
    say "the result record cannot be read as XML: it fails"
  fi
  exit 1
fi
tests=${BASH_REMATCH[1]} cases=${BASH_REMATCH[2]} failures=${BASH_REMATCH[3]}
skipped=${BASH_REMATCH[4]} completed=${BASH_REMATCH[5]}
if [ "$tests" = 0 ] || [ "$cases" = 0 ] || { [ "$skipped" = 0 ] && [ "$completed" = 0 ]; }; then
  say "the result record holds no test run: it fails"
  exit 1
fi
if [ "$failures" != 0 ]; then
  say "the result record holds a failure: it fails"
  exit 1
fi
if [ "$skipped" != 0 ] && [ "$completed" = 0 ]; then
  # The reason: the skip's message without its first line (file:line), its
  # lines joined.
  reason=""
  [[ $record == *$'\n'* ]] && reason=${record#*$'\n'}
  reason=${reason//$'\n'/ }
  [ -n "$reason" ] || reason="(no reason given)"
  say "skipped: $reason"
  if [ -n "${OLVU_TEST_RECORDS:-}" ] && [ -n "$name" ]; then
    printf '%s\n' "$reason" >"$OLVU_TEST_RECORDS/${name//\//:}.skip"
  fi
  exit 77
fi
exit 0
