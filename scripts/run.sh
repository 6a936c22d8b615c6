#!/usr/bin/env bash
# Builds the agent, lays out a local install root under ./run/root and starts
# it there against the simulated BMC.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" release
root="$top/run/root"
rm -rf "$root"
cmake --install "$top/build/release" --prefix "$root" >/dev/null
echo "Install root laid out in $root"
if [ -x "$top/sim/manager/run-agent.sh" ]; then
  exec "$top/sim/manager/run-agent.sh" "$root"
fi
echo "The agent's processes are not built yet; nothing started."
