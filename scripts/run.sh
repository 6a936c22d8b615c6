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
# A start replaces the programs, templates and stand-ins of ./run/root and
# keeps what the user or the agent changed there (settings, the trusted
# SFTP host keys in config/known_hosts, the BMC key pin, logs). To start
# from scratch, remove ./run/root first. A checkout that other users cannot
# reach (in root's home) gets its root under /var/lib/olvu-run/ instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
demo=()
for a in "$@"; do
  case "$a" in
    --demo) demo=(--demo) ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
"$top/scripts/deps.sh"
# Only what the install root holds: the agent's programs and the stand-ins
# (the "stage" target), no test program.
echo "Building the agent's programs and the stand-ins in $top/build/release (the first build takes a while)."
"$top/scripts/build.sh" release stage
# The install root: ./run/root, or a place under /var/lib/olvu-run/ where
# the service user cannot enter the checkout (scripts/runroot.sh).
. "$top/scripts/runroot.sh"
root=$(install_root_of "$top")
if [ "$root" != "$top/run/root" ]; then
  mkdir -p "$(dirname "$root")"
  chmod 755 /var/lib/olvu-run "$(dirname "$root")"
fi
# The new build is installed beside the root, then merged into it: programs,
# templates and stand-ins are replaced, the configuration that the user or
# the agent changed, the files the build does not ship (config/known_hosts,
# keys, pins, certificates) and log/ stay (scripts/install-root.sh).
# Removing the root starts from scratch.
fresh="$(dirname "$root")/.new"
rm -rf "$fresh"
cmake --install "$top/build/release" --prefix "$fresh" >/dev/null
"$top/scripts/install-root.sh" "$fresh" "$root"
rm -rf "$fresh"
echo "Install root laid out in $root (kept: changed settings, config/known_hosts, keys, pins, log/; remove it to start from scratch)"
if [ -x "$top/sim/manager/run-agent.sh" ]; then
  exec "$top/sim/manager/run-agent.sh" "${demo[@]}" "$root"
fi
echo "The agent's processes are not built yet; nothing started."
