#!/usr/bin/env bash
# Runs the agent of an install root against the simulated BMC.
#
#   run-agent.sh [--demo] <install root>
#
# Starts the simulated BMC (with its FUSE link devices) under
# <root>/run/bmc, points <root>/config/Olvu.ini at it (character-device mode,
# the BMC's devices and CA, free local ports), starts the supervisor stand-in,
# prints the Redfish URL and how to get a token, and waits. Ctrl-C (SIGINT,
# once or more), SIGTERM or SIGHUP stops the supervisor (which stops the
# agent in order: it unregisters at the BMC), then the simulated BMC, and
# unmounts its devices. The simulated BMC runs in a session of its own, so
# the terminal's Ctrl-C reaches only this script and the supervisor, never
# the BMC before the agent's unregistration. One run per root: a second
# start on a root that runs is refused (the run lock of runlock.sh, which
# scripts/run.sh takes first and passes on). Nothing outside <root> is touched,
# but for the service user (Olvu_user of config/Olvu.ini), made when the host
# has none and kept afterwards.
#
# The shipped model map and timers are used as they are. The road to the
# BMC's HTTPS service is the one of a real host in character-device mode: the
# monitor starts the forwarding daemon (bin/cdev_agent) through the control
# script, the daemon's device under <root>/run/host is played by the
# simulated BMC, and the link driver's presence probe ("modinfo") is the
# stand-in of <root>/sim/linkdrv.
#
# --demo serves the demo host tree instead of this machine's own host: the
# agent's host paths (/sys, /proc, /dev, /etc, ...) come from
# <root>/sim/hosts/demo, the fake tools of <root>/sim/tools come first on its
# PATH, and OLVU_SIM_FIXTURES names <root>/sim/hosts/demo/fixtures for the
# library stand-ins.
#
# Settings (environment):
#   OLVU_SIM_DIR      where sim_bmc and sim_supervisor are (default <root>/sim)
#   OLVU_HEARTBEAT    seconds between heartbeat polls (default 5)
set -uo pipefail
# The service user reads what is made here, whatever the caller's umask.
umask 022

demo=0
if [ "${1:-}" = --demo ]; then
  demo=1
  shift
fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 [--demo] <install root>" >&2
  exit 2
fi
. "$(dirname "$0")/runlock.sh"
# From here on the root is the path run_lock checked (run_root), never the
# name given: another user could turn that name elsewhere after the check.
run_lock "$1" || exit 1
root=$run_root
sim=${OLVU_SIM_DIR:-$root/sim}
work="$root/run"
bmcdir="$work/bmc"
# The forwarding daemon's host tree: its device "/dev/net_cdev" (a socket
# served by the simulated BMC) and the service-user file it reads.
fwdhost="$work/host"
# The sanitizer report spool starts each run empty: what a run left there (a
# service user's process may write there) is no report of this run. find
# removes through each directory's descriptor (unlinkat), never following a
# link; the spool itself (in the root-only run directory) stays, for the
# processes that report there from their start.
if [ -d "$work/sanitizer" ] && [ ! -L "$work/sanitizer" ]; then
  find "$work/sanitizer" -mindepth 1 -delete 2>/dev/null || true
fi

missing=()
for p in "$root/bin/Monitor" "$root/bin/Olvu_RedfishMain" "$sim/sim_bmc" "$sim/sim_supervisor"; do
  [ -x "$p" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Cannot run the agent: these programs are not built yet:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null 2>&1 && ! command -v fusermount >/dev/null 2>&1; then
  echo "Note: FUSE looks unavailable; the simulated BMC may fail to create its devices." >&2
fi

# A free TCP port on loopback, starting the search at $1.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p=$1
  while ! port_free "$p"; do p=$((p + 1)); done
  echo "$p"
}

bmc_pid=""
sup_pid=""
change_test_nic=0
stopping=0
cleanup() {
  [ $stopping -eq 1 ] && return
  stopping=1
  trap '' INT TERM HUP
  if [ -n "$sup_pid" ] && kill -0 "$sup_pid" 2>/dev/null; then
    kill -TERM "$sup_pid" 2>/dev/null
    wait "$sup_pid" 2>/dev/null
  fi
  if [ -n "$bmc_pid" ] && kill -0 "$bmc_pid" 2>/dev/null; then
    kill -TERM "$bmc_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$bmc_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$bmc_pid" 2>/dev/null
    wait "$bmc_pid" 2>/dev/null
  fi
  # The simulated BMC unmounts its devices when it ends; whatever is left
  # mounted under our work directory (after a crash) goes here.
  if [ -r /proc/self/mounts ]; then
    awk -v d="$work/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r | while read -r m; do
      fusermount3 -u "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
    done
  fi
  echo "Agent and simulated BMC stopped."
}
trap 'cleanup; exit 0' INT TERM HUP
trap cleanup EXIT

rm -rf "$bmcdir"
mkdir -p "$bmcdir" "$root/log"

bmc_port=$(free_port 18443)
socket_port=$(free_port 18091)
http_port=$(free_port 18090)
[ "$http_port" = "$socket_port" ] && http_port=$(free_port $((socket_port + 1)))

rm -rf "$fwdhost"
mkdir -p "$fwdhost/dev" "$fwdhost/opt/olvu/config"
printf '[Olvu_System]\nOlvu_user=root\n' >"$fwdhost/opt/olvu/config/Olvu.ini"

# In a session of its own: the terminal's Ctrl-C is for the script, which
# stops the BMC last (cleanup).
setsid "$sim/sim_bmc" --dir "$bmcdir" --devices net_cdev,lcd1 --https-port "$bmc_port" \
  --forward-socket "$fwdhost/dev/net_cdev" >"$bmcdir/sim_bmc.out" 2>"$bmcdir/sim_bmc.err" &
bmc_pid=$!
for _ in $(seq 1 100); do
  [ -s "$bmcdir/sim_bmc.json" ] && break
  kill -0 "$bmc_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$bmcdir/sim_bmc.json" ]; then
  echo "The simulated BMC did not start:"
  cat "$bmcdir/sim_bmc.err"
  exit 1
fi
info=$(cat "$bmcdir/sim_bmc.json")
# Values of the info line, read without extra tools.
json_str() { printf '%s' "$info" | grep -o "\"$1\": *\"[^\"]*\"" | head -1 | sed 's/.*: *"\(.*\)"/\1/'; }
cdev=$(printf '%s' "$info" | grep -o '"net_cdev": *"[^"]*"' | head -1 | sed 's/.*: *"\(.*\)"/\1/')
usb=$(printf '%s' "$info" | grep -o '"lcd1": *"[^"]*"' | head -1 | sed 's/.*: *"\(.*\)"/\1/')
ca=$(json_str caFile)
control=$(json_str controlSocket)
sms_path=$(json_str smsId)   # the plug-in path the BMC gives the agent, e.g. /Sms/1
[ -n "$control" ] || control="$bmcdir/control.sock"

ini="$root/config/Olvu.ini"
set_ini() {
  if grep -q "^$1=" "$ini"; then
    sed -i "s|^$1=.*|$1=$2|" "$ini"
  else
    sed -i "/^\[Olvu_System\]/a $1=$2" "$ini"
  fi
}
mkdir -p "$root/config/vemo_crt"
[ -n "$ca" ] && cp "$ca" "$root/config/vemo_crt/ca.pem"
set_ini Olvu_network_type cdev
set_ini Olvu_cdev "${cdev:-$bmcdir/net_cdev}"
set_ini Olvu_usb "${usb:-$bmcdir/lcd1}"
set_ini Olvu_socket_port "$socket_port"
set_ini Olvu_http_server_port "$http_port"
set_ini Olvu_http_server_ip 127.0.0.1
set_ini Olvu_support_reduce_listen_port false
# The agent subscribes to the BMC's alerts at registration.
set_ini Vemo_event true

# The Redfish process and the forwarding daemon drop to the service user, as
# on an installed host. When it does not exist it is made as a package's
# install step makes it: a system account without a home directory, without
# a login shell, with a locked password. It is kept for later runs.
user=$(grep -m1 '^Olvu_user=' "$ini" | cut -d= -f2)
if [ -n "$user" ] && [ "$user" != root ] && ! id "$user" >/dev/null 2>&1; then
  if useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$user" &&
    passwd -l "$user" >/dev/null 2>&1; then
    echo "Created the service user '$user' (no login shell, locked password); it is kept (remove it with: userdel $user)."
  else
    echo "Cannot create the service user '$user' (run as root): the agent cannot drop its privileges." >&2
    exit 1
  fi
fi
printf '[Olvu_System]\nOlvu_user=%s\n' "${user:-root}" >"$fwdhost/opt/olvu/config/Olvu.ini"
# Root's workspaces (task directories, update and mount areas) live below the
# log directory: only root may write it.
chown root:root "$root/log" 2>/dev/null
chmod go-w "$root/log"
if ! grep -q '"Nic"' "$root/config/ClassMap.ini"; then
  # No network model is shipped yet: until one is, a fake one (with its
  # timer) answers the Ethernet routes from config/TestNic.json (edit it
  # while the agent runs: the change is posted to the BMC as an event).
  echo "Note: no Nic model in ClassMap.ini; the test model answers from $root/config/TestNic.json."
  sed -i '0,/{/s//{\n    "Nic": {"class": "test.FakeNic.FakeNic", "keys": ""},/' "$root/config/ClassMap.ini"
  grep -q '"Nic"' "$root/config/Monitor.ini" ||
    sed -i '0,/{/s//{\n    "Nic": {"enabled": true, "intervalTime": 10, "runTimes": 0, "action": {"Nic_All": {"hasList": true}}},/' \
      "$root/config/Monitor.ini"
  # Once the BMC has subscribed (below), the test NIC's link goes down, so
  # that a change event reaches the BMC at once.
  if [ ! -f "$root/config/TestNic.json" ]; then
    echo '{"0000:00:1c.0_0000:3b:00.0": {"Name": "eth0", "LinkStatus": "LinkUp"}}' >"$root/config/TestNic.json"
    change_test_nic=1
  fi
  export OLVU_TEST_MODELS=1
fi

# What the agent's children find: the forwarding daemon's host tree, the
# link driver's probe, and in a demo run the demo host and its tools.
export CDEV_HOST_ROOT="$fwdhost"
export OLVU_TEST_PATH="$sim/linkdrv"
if [ $demo -eq 1 ]; then
  demohost="$sim/hosts/demo"
  if [ ! -d "$demohost" ]; then
    echo "The demo host tree is not installed ($demohost)." >&2
    exit 1
  fi
  mkdir -p "$demohost/fixtures/tools"
  export OLVU_HOST_ROOT="$demohost"
  export OLVU_SIM_FIXTURES="$demohost/fixtures"
  OLVU_TEST_PATH="$sim/tools:$OLVU_TEST_PATH"
  # Drive slot labels: the BMC's labels and the locate LEDs it watches
  # (the disk library stand-in leaves its LED states in fixtures/leds).
  export OLVU_SIM_DISKLIB_LED_DIR="$demohost/fixtures/leds"
  if [ -f "$demohost/fixtures/bmc/state.json" ]; then
    "$sim/sim_bmc" ctl "$control" "{\"cmd\": \"setState\", \"state\": $(sed "s|@DEMO@|$demohost|g" "$demohost/fixtures/bmc/state.json" | tr -d '\n')}" >/dev/null
  fi
  # The BMC's own documents of the demo, one "<path><tab><JSON>" a line (its
  # drive list names the NVMe drives' slots by serial number).
  if [ -f "$demohost/fixtures/bmc/resources.tsv" ]; then
    while IFS=$'\t' read -r path doc; do
      [ -n "$path" ] || continue
      "$sim/sim_bmc" ctl "$control" "{\"cmd\": \"setResource\", \"path\": \"$path\", \"doc\": $doc}" >/dev/null
    done <"$demohost/fixtures/bmc/resources.tsv"
  fi
  echo "Demo host: $demohost (fake tools: $sim/tools)"
  # OAM link detection runs on the demo's Ethernet ports (the stand-in
  # library answers from the demo fixtures).
  # An OAM.ini changed since it was installed (by the user, oam_reload or a
  # PATCH) is kept.
  if [ -f "$demohost/fixtures/oam/OAM.ini" ] &&
     { [ ! -f "$root/.shipped/config/OAM.ini" ] || cmp -s "$root/config/OAM.ini" "$root/.shipped/config/OAM.ini"; }; then
    cp "$demohost/fixtures/oam/OAM.ini" "$root/config/OAM.ini"
  fi
  # The demo's software component, installed as a software package installs
  # it (script 0540, list 0640): the software inventory lists it.
  exres="$root/config/exresource"
  if [ -f "$demohost/fixtures/exresource/ExternalResource.ini" ] && [ ! -e "$exres/ExternalResource.ini" ]; then
    install -d -m 0750 "$exres"
    install -m 0540 "$demohost/fixtures/exresource/Demo_Tool.sh" "$exres/Demo_Tool.sh"
    install -m 0640 "$demohost/fixtures/exresource/ExternalResource.ini" "$exres/ExternalResource.ini"
  fi
fi

echo "Simulated BMC: HTTPS on 127.0.0.1:$bmc_port, devices $cdev and $usb, control $control"
echo "Simulated BMC records (frames, HTTPS requests, events): $sim/sim_bmc ctl $control '{\"cmd\": \"records\"}'"
# The supervisor prints its steps (shown as they come, and kept in
# log/supervisor.out); it is ready once its ready line is there: the Redfish
# service listens before the timers' first passes end, but the documents
# and the change detection settle only with them.
sup_out="$root/log/supervisor.out"
# The previous run's lines stay in log/supervisor.out.1. Like every file the
# agent writes it is made with mode 0640 (log/ is root's alone).
[ -s "$sup_out" ] && mv -f "$sup_out" "$sup_out.1"
rm -f "$sup_out"
(umask 027; : > "$sup_out")
# tee ignores Ctrl-C, so that the supervisor's lines of the stop are kept.
"$sim/sim_supervisor" "$root" --heartbeat "${OLVU_HEARTBEAT:-5}" > >(trap '' INT; exec tee -a "$sup_out") &
sup_pid=$!
ready=0
while kill -0 "$sup_pid" 2>/dev/null; do
  if grep -q '^supervisor: ready ' "$sup_out"; then ready=1; break; fi
  sleep 0.2
done
if [ $ready -eq 0 ]; then
  echo "The agent did not start (see the supervisor's lines above and $root/log)."
  exit 1
fi
# The BMC's side once the agent runs, as a BMC does it: it asks the agent
# token over the link device (made by the OlvuToken timer), then subscribes
# to the agent's events; the second subscription lets the agent resend the
# events raised before the BMC subscribed (at the next pass of the Event
# timer). The agent's own requests (URL white list, its subscription at the
# BMC, event posts) reach the simulated BMC through the forwarder.
ctl() { "$sim/sim_bmc" ctl "$control" "$@" 2>/dev/null; }
subscribed=0
for _ in $(seq 1 30); do
  kill -0 "$sup_pid" 2>/dev/null || break
  if ctl '{"cmd": "requestAgentToken", "timeoutMs": 2000}' >/dev/null; then
    for _ in 1 2; do
      ctl "{\"cmd\": \"subscribeToAgent\", \"agentUrl\": \"https://127.0.0.1:$http_port\"}" |
        grep -q '"status": *20[01]' && subscribed=$((subscribed + 1))
    done
    break
  fi
  sleep 1
done
if [ $subscribed -gt 0 ]; then
  echo "The simulated BMC subscribed to the agent's events."
else
  echo "Note: the simulated BMC could not subscribe to the agent's events (see $root/log)."
fi
if [ $change_test_nic -eq 1 ]; then
  echo '{"0000:00:1c.0_0000:3b:00.0": {"Name": "eth0", "LinkStatus": "LinkDown"}}' >"$root/config/TestNic.json.tmp" &&
    mv "$root/config/TestNic.json.tmp" "$root/config/TestNic.json"
  echo "The test model's NIC eth0 goes LinkDown now: its ResourceUpdated event goes to the simulated BMC."
fi

cat <<EOF

The agent's Redfish service:  https://127.0.0.1:$http_port/redfish/v1
Agent token (asked by the simulated BMC over the link device):
  $sim/sim_bmc ctl $control '{"cmd": "requestAgentToken"}'
Then, for example:
  curl -k -H "X-Auth-Token: <token>" https://127.0.0.1:$http_port/redfish/v1${sms_path:-/<sms>/<smsID>}/Systems/1/EthernetInterfaces
Logs: $root/log
Simulated BMC records (frames, the agent's HTTPS requests, events):
  $sim/sim_bmc ctl $control '{"cmd": "records"}'
Press Ctrl-C to stop.
EOF
wait "$sup_pid"
