#!/bin/sh
# Shared body of the fake tools of sim/tools: prints the recorded output of
# one call of a tool and ends with its recorded exit code.
#
#   replay.sh <tool> [arguments...]      (a fake tool execs this)
#
# Records live in $OLVU_SIM_FIXTURES/tools/<tool>/ (the demo host's
# fixtures/tools/<tool>/ in a demo run):
#   <key>.out   standard output      <key>.err   standard error (optional)
#   <key>.rc    exit code (optional, default 0)
# where <key> is the arguments joined by "_", with every character other
# than letters, digits, ".", "-" and "_" turned into "_" ("noargs" for a
# call without arguments). A call without a record prints a line on standard
# error and ends with 127, as a missing tool would.
tool=$1
shift
dir="${OLVU_SIM_FIXTURES:-}/tools/$tool"
key=$(printf '%s_' "$@" | sed 's/_$//; s/[^A-Za-z0-9._-]/_/g')
[ -n "$key" ] || key=noargs
if [ -z "${OLVU_SIM_FIXTURES:-}" ] || [ ! -f "$dir/$key.out" ]; then
  echo "$tool: no recorded output for: $*" >&2
  exit 127
fi
cat "$dir/$key.out"
[ -f "$dir/$key.err" ] && cat "$dir/$key.err" >&2
rc=0
[ -f "$dir/$key.rc" ] && rc=$(cat "$dir/$key.rc")
exit "$rc"
