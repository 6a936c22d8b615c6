#!/usr/bin/env bash
# The whole agent on the demo host under load: the collection timers at short
# intervals, many HTTPS readers of every drive, volume, Ethernet port, port
# statistics, transceiver, OAM and InfiniBand resource, and a stream of network
# configuration requests, for LOAD_SECONDS. Prints the requests made, the
# answers by status, the malformed answers (an answer whose body is not one
# JSON document, or no answer at all), the thread checker's reports of the
# run (for a ThreadSanitizer stage) and the resident memory of the monitor and
# the Redfish process at the start, the middle and the end.
#
#   bash bench/load_bench.sh <stage dir>     (as root)
#
# The stage is an install root as the build stages it: build/tsan/stage (the
# thread-checking build) or build/release/stage. The agent runs through
# sim/manager/run-agent.sh --demo in a copy of it under a temporary
# directory, which is removed at the end with everything that was started
# (BENCH_KEEP=1 keeps it).
#
# Settings: LOAD_SECONDS (180), READERS (16), INTERVAL (seconds of the short
# timers, 1), CONFIG_PAUSE (seconds between two rounds of configuration
# requests, 2), SLOWDISK_PERIOD (seconds of a slow-disk measuring pass, 2).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/bench_lib.sh"
if [ $# -ne 1 ] || [ ! -x "$1/bin/Monitor" ]; then
  echo "usage: $0 <stage dir>   (an install root with bin/Monitor, e.g. build/tsan/stage)" >&2
  exit 2
fi
stage=$(cd "$1" && pwd)
secs=${LOAD_SECONDS:-180}
readers=${READERS:-16}
interval=${INTERVAL:-1}
config_pause=${CONFIG_PAUSE:-2}
slowdisk_period=${SLOWDISK_PERIOD:-2}
if [ "$(id -u)" -ne 0 ]; then
  echo "Run it as root: the simulated BMC mounts its link devices with FUSE and the agent starts as root." >&2
  exit 1
fi
for t in curl jq; do
  command -v "$t" >/dev/null || { echo "$t is needed (apt-get install $t)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/olvu_load_bench.XXXXXX)
root=$work/root
agent_pid=""
load_pids=()
stop_pid() {  # pid, signal: ends one process that this script started
  [ -n "$1" ] || return 0
  kill -"$2" "$1" 2>/dev/null
  for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
stop_leftovers() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$work"/*) stop_pid "${p#/proc/}" TERM ;; esac
  done
}
cleanup() {
  trap '' INT TERM
  for p in "${load_pids[@]}"; do stop_pid "$p" TERM; done; load_pids=()
  stop_pid "$agent_pid" TERM; agent_pid=""
  stop_leftovers
  release_workdir "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

load() { cut -d' ' -f1-3 /proc/loadavg; }
pid_of() { for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && basename "$p" && return; done; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# ---- the install root: short timers -------------------------------------------
cp -a "$stage" "$root"
short='["Nic", "Drives", "DiskEvent", "SlowDisk", "DiskIOException", "StorageControllers", "Infiniband", "Statistics", "HBAAndCNA", "EthtoolLog"]'
jq --argjson t "$interval" --argjson names "$short" '
  with_entries(if (.key as $k | $names | index($k)) then .value.intervalTime = $t | .value.minIntervalTime = 1 else . end)
  | if .Nic.action then .Nic.action |= with_entries(if .value.refreshInterval then .value.refreshInterval = $t else . end) else . end
' "$root/config/Monitor.ini" >"$work/Monitor.ini" && mv "$work/Monitor.ini" "$root/config/Monitor.ini" || exit 1
[ -f "$root/config/DiskIOAnalysis.json" ] &&
  sed -i "s/\"periodSecond\": *[0-9]*/\"periodSecond\": $slowdisk_period/" "$root/config/DiskIOAnalysis.json"

# The thread checker's reports go to files of their own (one per process);
# the options are ignored by a build without it.
mkdir -p "$work/tsan"
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp log_path=$work/tsan/report"

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
echo "Stage: $stage"
echo "Load: $secs s, $readers readers, timers ${interval} s ($(echo "$short" | tr -d '[]"')), configuration requests every ${config_pause} s"

"$root/sim/run-agent.sh" --demo "$root" >"$work/run.log" 2>&1 &
agent_pid=$!
for _ in $(seq 1 2400); do
  grep -q 'Press Ctrl-C' "$work/run.log" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'Press Ctrl-C' "$work/run.log" || { echo "The agent did not start:"; cat "$work/run.log"; exit 1; }
http_port=$(sed -n 's/^Olvu_http_server_port=//p' "$root/config/Olvu.ini")
info=$(cat "$root/run/bmc/sim_bmc.json")
ctl=$(printf '%s' "$info" | grep -o '"controlSocket": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
sms=$(printf '%s' "$info" | grep -o '"smsId": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
token=$("$root/sim/sim_bmc" ctl "$ctl" '{"cmd": "requestAgentToken", "timeoutMs": 20000}' 2>/dev/null |
  grep -o '"token": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
[ -n "$token" ] || { echo "No agent token from the simulated BMC."; exit 1; }
host="https://127.0.0.1:$http_port"
auth="X-Auth-Token: $token"

# ---- the resources read ----------------------------------------------------
# Every link under the system, followed from the storage, Ethernet and
# InfiniBand collections, once the timers have filled them.
sys="/redfish/v1$sms/Systems/1"
declare -A seen
queue=("$sys/Storage" "$sys/EthernetInterfaces" "$sys/NetworkInterfaces" "$sys/InfinibandInterfaces")
for _ in $(seq 1 60); do
  n=$(curl -sk -H "$auth" "$host$sys/Storage/1/Drives" | jq '.Members | length' 2>/dev/null)
  [ "${n:-0}" -gt 0 ] && break
  sleep 1
done
urls=()
while [ ${#queue[@]} -gt 0 ] && [ ${#urls[@]} -lt 500 ]; do
  u=${queue[0]}; queue=("${queue[@]:1}")
  [ -n "${seen[$u]:-}" ] && continue
  seen[$u]=1
  body=$(curl -sk -H "$auth" "$host$u") || continue
  printf '%s' "$body" | jq -e 'type == "object" and has("@odata.id")' >/dev/null 2>&1 || continue
  urls+=("$u")
  while IFS= read -r l; do
    l=${l%%#*}; l=${l%/}
    case "$l" in "$sys"/Storage*|"$sys"/EthernetInterfaces*|"$sys"/NetworkInterfaces*|"$sys"/Infiniband*) ;; *) continue ;; esac
    case "$l" in */Actions/*) continue ;; esac
    [ -z "${seen[$l]:-}" ] && queue+=("$l")
  done < <(printf '%s' "$body" | jq -r '.. | objects | .["@odata.id"]? // empty' 2>/dev/null)
done
printf '%s\n' "${urls[@]}" >"$work/urls"
ports=$(grep -E "^$sys/EthernetInterfaces/[0-9a-f]{4}:[^/]*\$" "$work/urls")
echo "Resources read: ${#urls[@]} ($(grep -c '/Drives/' "$work/urls") drives, $(grep -c '/Volumes/' "$work/urls") volumes," \
  "$(printf '%s\n' "$ports" | grep -c .) Ethernet ports, $(grep -c '/Statistics$' "$work/urls") statistics," \
  "$(grep -c '/Sff$' "$work/urls") transceivers, $(grep -c '/OAM$' "$work/urls") OAM, with their collections)"
[ ${#urls[@]} -gt 0 ] || { echo "No resource found."; exit 1; }

# ---- the load ----------------------------------------------------------------
# A reader: rounds over every resource (in its own order) on one keep-alive
# connection per round; per answer one line "<status> <valid JSON 1|0>".
reader() {
  local id=$1 end=$2 d=$work/r$1 args i f
  mkdir -p "$d"
  while [ "$(date +%s)" -lt "$end" ]; do
    args=(); i=0
    while IFS= read -r u; do args+=("$host$u" -o "$d/$i"); i=$((i + 1)); done < <(shuf "$work/urls")
    rm -f "$d"/[0-9]*
    curl -sk --max-time 120 -H "$auth" -w '%{http_code}\n' "${args[@]}" >"$d/codes" 2>/dev/null
    i=0
    while IFS= read -r code; do
      f=$d/$i
      if [ "$code" != 000 ] && [ -s "$f" ] && jq -e 'type == "object"' "$f" >/dev/null 2>&1; then
        echo "$code 1"
      else
        echo "$code 0 ${args[$((i * 3))]}"
      fi
      i=$((i + 1))
    done <"$d/codes"
  done >"$work/answers.$id"
}
# Network configuration requests on every Ethernet port, as the BMC sends
# them (the demo distribution refuses them after the checks of the entry).
configurer() {
  local end=$1 p
  while [ "$(date +%s)" -lt "$end" ]; do
    for p in $ports; do
      curl -sk --max-time 60 -H "$auth" -H 'Content-Type: application/json' -o /dev/null -w '%{http_code}\n' \
        -d '{"LinkStatus": "LinkUp"}' "$host$p/Actions/EthernetInterface.Configure" 2>/dev/null || echo 000
    done
    sleep "$config_pause"
  done >"$work/configs"
}

mon_exe=$root/bin/Monitor; red_exe=$root/bin/Olvu_RedfishMain
mon0=$(pid_of "$mon_exe"); red0=$(pid_of "$red_exe")
rss_start="$(rss "$mon0") $(rss "$red0")"
echo "Load at start: $(load)"
end=$(( $(date +%s) + secs ))
for i in $(seq 1 "$readers"); do reader "$i" "$end" & load_pids+=($!); done
configurer "$end" & load_pids+=($!)
sleep $((secs / 2))
rss_mid="$(rss "$(pid_of "$mon_exe")") $(rss "$(pid_of "$red_exe")")"
echo "Load at the middle: $(load)"
for p in "${load_pids[@]}"; do wait "$p"; done; load_pids=()
mon1=$(pid_of "$mon_exe"); red1=$(pid_of "$red_exe")
rss_end="$(rss "$mon1") $(rss "$red1")"
echo "Load at end: $(load)"
restarts=$(grep -c 'supervisor:.*restart' "$root/log/supervisor.out" 2>/dev/null)

# The stop in order, then the reports of every process of the run.
stop_pid "$agent_pid" TERM; agent_pid=""
stop_leftovers
reports=$(cat "$work"/tsan/report* 2>/dev/null | grep -c 'WARNING: ThreadSanitizer')
logreports=$(cat "$root"/log/* 2>/dev/null | grep -c 'WARNING: ThreadSanitizer')

echo
echo "== Whole agent under load: $secs s =="
cat "$work"/answers.* >"$work/answers"
printf '%-34s %s\n' "requests (readers)" "$(wc -l <"$work/answers")"
awk '{ n[$1]++ } END { for (s in n) printf "  status %-25s %d\n", s, n[s] }' "$work/answers" | sort
printf '%-34s %s\n' "malformed answers" "$(awk '$2 == 0' "$work/answers" | wc -l)"
awk '$2 == 0 { print "  " $1 " " $3 }' "$work/answers" | sort | uniq -c | sort -rn | head -5
printf '%-34s %s\n' "configuration requests" "$(wc -l <"$work/configs")"
sort "$work/configs" | uniq -c | awk '{ printf "  status %-25s %d\n", $2, $1 }'
printf '%-34s %s\n' "thread checker reports" "$((reports + logreports))"
printf '%-34s %s\n' "monitor pid start/end" "$mon0/${mon1:-gone}"
printf '%-34s %s\n' "Redfish process pid start/end" "$red0/${red1:-gone}"
printf '%-34s %s\n' "supervisor restarts" "${restarts:-0}"
printf '%-34s %8s %8s %8s\n' "RSS KiB" start middle end
printf '%-34s %8s %8s %8s\n' "  Monitor" "$(echo "$rss_start" | cut -d' ' -f1)" "$(echo "$rss_mid" | cut -d' ' -f1)" "$(echo "$rss_end" | cut -d' ' -f1)"
printf '%-34s %8s %8s %8s\n' "  Olvu_RedfishMain" "$(echo "$rss_start" | cut -d' ' -f2)" "$(echo "$rss_mid" | cut -d' ' -f2)" "$(echo "$rss_end" | cut -d' ' -f2)"
if [ "$((reports + logreports))" -gt 0 ]; then
  echo
  echo "First reports (of $work/tsan; BENCH_KEEP=1 keeps them):"
  grep -h -A12 'WARNING: ThreadSanitizer' "$work"/tsan/report* 2>/dev/null | head -60
fi
exit 0
