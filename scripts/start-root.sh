#!/usr/bin/env bash
# start-root.sh [--demo] <build dir> <install root> : the second half of
# scripts/run.sh, once the build is done: installs the build's programs and
# stand-ins into the install root (merged as scripts/install-root.sh says)
# and runs the agent there against the simulated BMC (sim/run-agent.sh of
# the root).
#
# One run per root: the run lock of the root (sim/manager/runlock.sh) is
# taken before anything there changes, so a second start on a root that
# runs is refused with the run that holds it. The modes of what is made do
# not depend on the caller's umask: the service user reads the templates
# and its settings whatever the umask of the shell that started the run.
set -euo pipefail
umask 022
top=$(cd "$(dirname "$0")/.." && pwd)
demo=()
if [ "${1:-}" = --demo ]; then
  demo=(--demo)
  shift
fi
if [ $# -ne 2 ] || [ ! -d "$1" ]; then
  echo "usage: $0 [--demo] <build dir> <install root>" >&2
  exit 2
fi
build=$1
. "$top/sim/manager/runlock.sh"
# From here on the root is the path run_lock checked (run_root), never the
# name given: another user could turn that name elsewhere after the check.
run_lock "$2" || exit 1
root=$run_root
# The new build is installed in the root's run directory (root's alone,
# checked by run_lock: nobody else can put a name there, as anybody may in a
# sticky directory beside the root), then merged into the root: programs,
# templates and stand-ins are replaced, the configuration that the user or
# the agent changed, the files the build does not ship (config/known_hosts,
# keys, pins, certificates) and log/ stay (scripts/install-root.sh).
# Removing the root starts from scratch.
fresh="$root/run/new-install"
rm -rf "$fresh"
cmake --install "$build" --prefix "$fresh" >/dev/null
"$top/scripts/install-root.sh" "$fresh" "$root"
rm -rf "$fresh"
echo "Install root laid out in $root (kept: changed settings, config/known_hosts, keys, pins, log/; remove it to start from scratch)"
if [ -x "$root/sim/run-agent.sh" ]; then
  exec "$root/sim/run-agent.sh" "${demo[@]}" "$root"
fi
echo "The agent's processes are not built yet; nothing started."
