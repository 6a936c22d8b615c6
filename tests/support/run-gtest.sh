#!/usr/bin/env bash
# run-gtest.sh <command...> : runs one test of a test program (CTest's
# command line of a discovered test: the program, possibly behind
# own-netns.sh, with --gtest_filter=<Suite.Name>) and decides its result from
# GoogleTest's own record of the run, never from its output:
#  - it passes only when the program ended with status 0 AND wrote its
#    record (GoogleTest writes it when it reaches the end of its run: a test
#    that leaves early, by exit(0) after a failed assertion, writes none),
#    the record holds at least one test and no failure;
#  - it is skipped (exit status 77, the tests' SKIP_RETURN_CODE) only when
#    the record says so; the reason, taken from the record, is printed and
#    written to $OLVU_TEST_RECORDS/<program>.<Suite.Name>.skip for the test
#    command's list;
#  - a process that the test started and left running when the program ended
#    (it carries the run's mark in its environment) fails it; it is listed,
#    then killed, so that nothing of the test stays on the machine;
#  - a program ended by a signal ends this script by the same signal, so
#    that CTest sees the crash.
# The listing of the tests (--gtest_list_tests, CTest's discovery) passes
# through unchanged.
set -u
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
trap 'rm -rf "$rec"' EXIT
tag=${rec##*/}
mark="OLVU_TEST_RUN=$tag"
say() { echo "run-gtest: $*"; }

# The processes that carry the run's mark, this script's own excepted.
marked() {
  local f pid
  for f in $(grep -lsaF -- "$mark" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$pid" != $$ ] && echo "$pid"
  done
}

OLVU_TEST_RUN=$tag "$@" "--gtest_output=xml:$rec/result.xml"
status=$?

# A process left behind: given a moment to end (one that was told to end
# as the test finished), then listed and killed.
left=$(marked)
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  [ -z "$left" ] && break
  sleep 0.1
  left=$(marked)
done
if [ -n "$left" ]; then
  say "the test left these processes running (each fails it):"
  for p in $left; do
    echo "  $p: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
  done
  for p in $left; do kill -KILL "$p" 2>/dev/null; done
  [ $status = 0 ] && status=1
fi

if [ $status -gt 128 ] && [ $status -lt 160 ]; then
  sig=$((status - 128))
  say "the test program was ended by signal $sig"
  ulimit -c 0
  trap - EXIT
  rm -rf "$rec"
  trap - "$sig" 2>/dev/null
  kill -s "$sig" $$
  exit $status
fi
[ $status = 0 ] || exit $status

if [ ! -s "$rec/result.xml" ]; then
  say "the test program ended with status 0 before the end of its run (no result record): it fails"
  exit 1
fi
record=$(<"$rec/result.xml")
if ! [[ $record =~ '<testsuites tests="'([0-9]+)'"' ]] || [ "${BASH_REMATCH[1]}" = 0 ] ||
  [[ $record != *'<testcase '* ]]; then
  say "the result record holds no test run: it fails"
  exit 1
fi
if [[ $record == *'<failure '* ]]; then
  say "the result record holds a failure: it fails"
  exit 1
fi
if [[ $record == *' result="skipped"'* ]]; then
  if [[ $record == *' result="completed"'* ]]; then
    exit 0
  fi
  # The reason: the skip's message without its first line (file:line).
  reason=$(grep -o '<skipped message="[^"]*"' <<<"$record" | head -1 |
    sed -e 's/^<skipped message="//' -e 's/"$//' -e 's/&#x0A;/\n/g' | tail -n +2 | paste -sd' ' |
    sed -e 's/&quot;/"/g' -e "s/&apos;/'/g" -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g')
  [ -n "$reason" ] || reason="(no reason given)"
  say "skipped: $reason"
  if [ -n "${OLVU_TEST_RECORDS:-}" ] && [ -n "$name" ]; then
    # A parameterised test's name holds slashes.
    printf '%s\n' "$reason" >"$OLVU_TEST_RECORDS/${name//\//:}.skip"
  fi
  exit 77
fi
exit 0
