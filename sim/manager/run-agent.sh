#!/usr/bin/env bash
# Runs the agent of an install root against the simulated BMC.
#
#   run-agent.sh <install root>
#
# Starts the simulated BMC (with its FUSE link devices) under
# <root>/run/bmc, points <root>/config/Olvu.ini at it (character-device mode,
# the BMC's devices and CA, free local ports), starts the supervisor stand-in,
# prints the Redfish URL and how to get a token, and waits. Ctrl-C (SIGINT) or
# SIGTERM stops the supervisor (which stops the agent in order), then the
# simulated BMC, and unmounts its devices. Nothing outside <root> is touched.
#
# Settings (environment):
#   OLVU_SIM_DIR      where sim_bmc and sim_supervisor are (default <root>/sim)
#   OLVU_HEARTBEAT    seconds between heartbeat polls (default 5)
set -uo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 <install root>" >&2
  exit 2
fi
root=$(cd "$1" && pwd)
sim=${OLVU_SIM_DIR:-$root/sim}
work="$root/run"
bmcdir="$work/bmc"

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
stopping=0
cleanup() {
  [ $stopping -eq 1 ] && return
  stopping=1
  trap '' INT TERM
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
trap 'cleanup; exit 0' INT TERM
trap cleanup EXIT

rm -rf "$bmcdir"
mkdir -p "$bmcdir" "$root/log"

bmc_port=$(free_port 18443)
socket_port=$(free_port 18091)
http_port=$(free_port 18090)
[ "$http_port" = "$socket_port" ] && http_port=$(free_port $((socket_port + 1)))

"$sim/sim_bmc" --dir "$bmcdir" --devices net_cdev,lcd1 --https-port "$bmc_port" \
  >"$bmcdir/sim_bmc.out" 2>"$bmcdir/sim_bmc.err" &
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
set_ini Vemo_ca_file config/vemo_crt/ca.pem

# The BMC link's services, as an installation lists them (the shipped file
# leaves them out so that a host without the device can start), after the log
# housekeeping, which names the log directory and so starts first.
sed -i 's|^\( *"BeforeTimer": *\)"[^"]*"|\1"LoggerWatch,CharDevice,ProductInfo,Register"|' "$root/config/ClassMap.ini"

user=$(grep -m1 '^Olvu_user=' "$ini" | cut -d= -f2)
if [ -n "$user" ] && ! id "$user" >/dev/null 2>&1; then
  echo "Note: the service user '$user' does not exist on this host; the Redfish process runs as root."
  set_ini Olvu_user root
fi
if ! grep -q '"Nic"' "$root/config/ClassMap.ini"; then
  # No network model is shipped yet: a fake one answers the Ethernet routes
  # from config/TestNic.json (edit it while the agent runs).
  echo "Note: no Nic model in ClassMap.ini; the test model answers from $root/config/TestNic.json."
  sed -i '0,/{/s//{\n    "Nic": {"class": "test.FakeNic.FakeNic", "keys": ""},/' "$root/config/ClassMap.ini"
  [ -f "$root/config/TestNic.json" ] ||
    echo '{"0000:00:1c.0_0000:3b:00.0": {"Name": "eth0", "LinkStatus": "LinkUp"}}' >"$root/config/TestNic.json"
  export OLVU_TEST_MODELS=1
fi

echo "Simulated BMC: HTTPS on 127.0.0.1:$bmc_port, devices $cdev and $usb, control $control"
"$sim/sim_supervisor" "$root" --heartbeat "${OLVU_HEARTBEAT:-5}" &
sup_pid=$!
ready=0
# The supervisor prints its steps; wait for its ready line in the log it
# writes to standard output (shown as it comes).
while kill -0 "$sup_pid" 2>/dev/null; do
  if port_free "$http_port"; then sleep 0.2; else ready=1; break; fi
done
if [ $ready -eq 0 ]; then
  echo "The agent did not start (see the supervisor's lines above and $root/log)."
  exit 1
fi
cat <<EOF

The agent's Redfish service:  https://127.0.0.1:$http_port/redfish/v1
Agent token (asked by the simulated BMC over the link device):
  $sim/sim_bmc ctl $control '{"cmd": "requestAgentToken"}'
Then, for example:
  curl -k -H "X-Auth-Token: <token>" https://127.0.0.1:$http_port/redfish/v1${sms_path:-/<sms>/<smsID>}/Systems/1/EthernetInterfaces
Logs: $root/log   Simulated BMC records: $sim/sim_bmc ctl $control '{"cmd": "records"}'
Press Ctrl-C to stop.
EOF
wait "$sup_pid"
