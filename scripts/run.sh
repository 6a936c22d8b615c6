#!/usr/bin/env bash
# Builds the agent, lays out a local install root under ./run/root and starts
# it there against the simulated BMC.
#
#   scripts/run.sh            serve this machine's own host
#   scripts/run.sh --demo     serve the demo host tree (sim/hosts/demo) with
#                             the fake tools of sim/tools
#
# The local run needs root (the simulated BMC mounts its link devices with
# FUSE, the forwarding daemon and the agent start as root). Started by
# another user it runs itself again through sudo when there is one.
#
# A start replaces the programs, templates and stand-ins of ./run/root (of
# ./run/demo for --demo: the demo keeps its settings apart) and keeps what
# the user or the agent changed there (settings, the trusted SFTP host keys
# in config/known_hosts, the BMC key pin, logs). To start from scratch,
# remove the root first. A checkout that other users cannot reach (in
# root's home) gets its roots under /var/lib/olvu-run/ instead. A start on
# a root that is running is refused.
set -euo pipefail
umask 022
# The checkout by its physical path: the install root below it is refused
# when its path holds a symbolic link (sim/manager/runlock.sh).
top=$(cd "$(dirname "$0")/.." && pwd -P)
demo=()
for a in "$@"; do
  case "$a" in
    --demo) demo=(--demo) ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    echo "The local run needs root; running it through sudo."
    exec sudo bash "$0" "$@"
  fi
  echo "The local run needs root (FUSE devices of the simulated BMC, the forwarding daemon): run it as root." >&2
  exit 1
fi
# The install root: ./run/root (./run/demo), or a place under
# /var/lib/olvu-run/ where the service user cannot enter the checkout
# (scripts/runroot.sh). It is locked before the build, so that a second
# start on a running root is refused at once (sim/manager/runlock.sh); the
# lock goes on to scripts/start-root.sh and the run.
. "$top/scripts/runroot.sh"
root=$(install_root_of "$top" ${demo[@]+demo})
if [ "$root" != "$top/run/$(basename "$root")" ]; then
  mkdir -p "$(dirname "$root")"
  chmod 755 /var/lib/olvu-run "$(dirname "$root")"
fi
. "$top/sim/manager/runlock.sh"
run_lock "$root" || exit 1
root=$run_root
"$top/scripts/deps.sh" 9>&-
# Only what the install root holds: the agent's programs and the stand-ins
# (the "stage" target), no test program.
echo "Building the agent's programs and the stand-ins in $top/build/release (the first build takes a while)."
"$top/scripts/build.sh" release stage 9>&-
exec "$top/scripts/start-root.sh" "${demo[@]}" "$top/build/release" "$root"
