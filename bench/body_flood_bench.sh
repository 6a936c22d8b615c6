#!/usr/bin/env bash
# Memory of the Redfish process under a flood of large hostile bodies: the
# staged agent with the simulated BMC; ROUNDS rounds (default 2) in which
# CLIENTS unprivileged users (default 6, uids 60001 on, no accounts needed)
# each open 8 HTTPS connections that POST or PATCH bodies of 1 to 4 MiB
# (under the 4 MiB cap) with a wrong token or none, half of them slowly
# (SLOW_RATE, default 128k bytes/s). It prints the Redfish process's
# resident memory before, at the peak (sampled every 0.2 s, and the
# kernel's high-water mark), right after the flood and AFTER_SECONDS
# (default 60) later, the answers the flood got, and the answer to one large
# body with the agent token.
#
#   bench/body_flood_bench.sh [stage dir]      (as root; default build/release/stage)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/bench_lib.sh"
stage=${1:-$top/build/release/stage}
rounds=${ROUNDS:-2}
clients=${CLIENTS:-6}
slow_rate=${SLOW_RATE:-128k}
after=${AFTER_SECONDS:-60}

for p in bin/Monitor bin/Olvu_RedfishMain sim/sim_supervisor sim/sim_bmc; do
  if [ ! -x "$stage/$p" ]; then echo "$stage/$p is missing: build the stage first (scripts/build.sh release)."; exit 1; fi
done
command -v curl >/dev/null && command -v setpriv >/dev/null || { echo "The benchmark needs curl and setpriv."; exit 1; }

work=$(mktemp -d /tmp/olvu_flood.XXXXXX)
root="$work/root"
cp -a "$stage" "$root"
sup_pid=""; bmc_pid=""; sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null
  [ -n "$sup_pid" ] && kill -TERM "$sup_pid" 2>/dev/null && wait "$sup_pid" 2>/dev/null
  [ -n "$bmc_pid" ] && kill -TERM "$bmc_pid" 2>/dev/null && wait "$bmc_pid" 2>/dev/null
  sleep 0.5
  release_workdir "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ini="$root/config/Olvu.ini"
set_ini() { if grep -q "^$1=" "$ini"; then sed -i "s|^$1=.*|$1=$2|" "$ini"; else sed -i "/^\[Olvu_System\]/a $1=$2" "$ini"; fi; }
socket_port=$(free_port 28191); http_port=$(free_port 28190)
[ "$http_port" = "$socket_port" ] && http_port=$(free_port $((socket_port + 1)))
set_ini Olvu_socket_port "$socket_port"; set_ini Olvu_http_server_port "$http_port"
set_ini Olvu_http_server_ip 127.0.0.1; set_ini Olvu_user root
# The BMC link's services start first; the OlvuToken timer makes the token
# that the BMC asks for over the link device. No other timer runs.
cm="$root/config/ClassMap.ini"
grep -q '"Register"' "$cm" || sed -i '0,/{/s//{\n    "Register": {"class": "test.FakeRegister.FakeRegister", "keys": ""},/' "$cm"
sed -i 's|^\( *"BeforeTimer": *\)"[^"]*"|\1"LoggerWatch,CharDevice,ProductInfo,Register"|' "$cm"
cat >"$root/config/Monitor.ini" <<'EOF'
{"OlvuToken": {"enabled": true, "isLocal": true, "intervalTime": 5, "runTimes": 1, "action": {"OlvuToken_All": {}}}}
EOF

mkdir -p "$work/bmc"
"$root/sim/sim_bmc" --dir "$work/bmc" >"$work/bmc/out" 2>"$work/bmc/err" &
bmc_pid=$!
for _ in $(seq 1 100); do [ -s "$work/bmc/sim_bmc.json" ] && break; sleep 0.1; done
info=$(cat "$work/bmc/sim_bmc.json" 2>/dev/null)
jv() { printf '%s' "$info" | grep -o "\"$1\": *\"[^\"]*\"" | head -1 | sed 's/.*: *"\(.*\)"/\1/'; }
set_ini Olvu_network_type cdev
set_ini Olvu_cdev "$(jv net_cdev)"; set_ini Olvu_usb "$(jv lcd1)"
mkdir -p "$root/config/vemo_crt"; cp "$(jv caFile)" "$root/config/vemo_crt/ca.pem" 2>/dev/null
set_ini Vemo_ca_file config/vemo_crt/ca.pem
ctl="$(jv controlSocket)"

OLVU_TEST_MODELS=1 "$root/sim/sim_supervisor" "$root" >"$work/supervisor.out" 2>&1 &
sup_pid=$!
base="https://127.0.0.1:$http_port"
until [ "$(curl -sk -o /dev/null -w '%{http_code}' "$base/redfish/v1" 2>/dev/null)" != 000 ]; do
  kill -0 "$sup_pid" 2>/dev/null || { echo "The agent did not start:"; cat "$work/supervisor.out"; exit 1; }
  sleep 0.05
done
token=$("$root/sim/sim_bmc" ctl "$ctl" '{"cmd": "requestAgentToken", "timeoutMs": 20000}' 2>/dev/null |
  grep -o '"token": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
smsid=$(printf '%s' "$info" | grep -o '"smsId": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
plugin="/redfish/v1${smsid:-/Sms/1}"

red=""
for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$root/bin/Olvu_RedfishMain" ] && red=$(basename "$p"); done
[ -n "$red" ] || { echo "No Redfish process found."; exit 1; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$red/status" 2>/dev/null; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$red/status" 2>/dev/null; }

# Bodies the flood sends: JSON with one long text member, readable by the
# unprivileged senders.
chmod 711 "$work"; mkdir -m 755 "$work/bodies"
for mib in 1 2 3 4; do
  bytes=$((mib * 1024 * 1024 - 1024))
  { printf '{"ImageURI": "'; head -c $((bytes - 17)) /dev/zero | tr '\0' a; printf '"}'; } >"$work/bodies/$mib.json"
done
chmod 644 "$work/bodies"/*.json
paths=("$plugin/UpdateService/Actions/UpdateService.SimpleUpdate" "$plugin/Managers/Olvu/WatchDog"
  "$plugin/EventService/Subscriptions" "$plugin/Systems/1/LogServices/OS/Actions/LogService.CollectLog")

sleep 3   # the start-up settles
before=$(rss)
( peak=0; while :; do v=$(rss); [ -n "$v" ] && [ "$v" -gt "$peak" ] && peak=$v && echo "$peak" >"$work/peak"; sleep 0.2; done ) &
sampler_pid=$!

# One hostile connection: user $1, connection $2 of that user.
hostile() {
  local uid=$1 i=$2
  local n=$(( (uid + i) % 4 + 1 )) method=POST
  local args=(-sk -o /dev/null -w '%{http_code}\n' --max-time 90 -H 'Expect:' -H 'Content-Type: application/json')
  [ $((i % 2)) -eq 1 ] && args+=(-H "X-Auth-Token: wrong-token-$uid-$i")
  [ $((i % 4)) -ge 2 ] && args+=(--limit-rate "$slow_rate")
  local path=${paths[$((i % ${#paths[@]}))]}
  case "$path" in */WatchDog) method=PATCH ;; esac
  setpriv --reuid="$uid" --regid="$uid" --clear-groups curl "${args[@]}" -X "$method" \
    --data-binary "@$work/bodies/$n.json" "$base$path"
}
start=$(date +%s.%N)
for r in $(seq 1 "$rounds"); do
  senders=()
  for c in $(seq 1 "$clients"); do
    for i in 0 1 2 3 4 5 6 7; do hostile $((60000 + c)) "$i" >>"$work/answers" & senders+=($!); done
  done
  wait "${senders[@]}"
done
flood_s=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
right_after=$(rss)
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null; sampler_pid=""
peak=$(cat "$work/peak" 2>/dev/null || echo -)
high=$(hwm)

# One large body with the agent token: read whole and answered by its route.
good="no agent token"
if [ -n "$token" ]; then
  good=$(curl -sk -o /dev/null -w '%{http_code}' --max-time 60 -H 'Expect:' -H "X-Auth-Token: $token" \
    -H 'Content-Type: application/json' --data-binary "@$work/bodies/3.json" \
    "$base$plugin/UpdateService/Actions/UpdateService.SimpleUpdate")
fi
sleep "$after"
later=$(rss)

echo
echo "Flood: $rounds rounds x $clients users x 8 connections, bodies of 1-4 MiB (wrong token or none, half at $slow_rate/s), $flood_s s"
echo "Answers: $(sort "$work/answers" | uniq -c | awk '{printf "%s%s x %s", (NR > 1 ? ", " : ""), $2, $1}')"
echo "A 3 MiB body with the agent token: $good"
printf '%-34s | %10s\n' "Olvu_RedfishMain RSS" "KiB"
printf '%-34s | %10s\n' "before" "$before"
printf '%-34s | %10s\n' "peak (sampled every 0.2 s)" "$peak"
printf '%-34s | %10s\n' "peak (VmHWM)" "$high"
printf '%-34s | %10s\n' "right after the flood" "$right_after"
printf '%-34s | %10s\n' "$after s after the flood" "$later"
