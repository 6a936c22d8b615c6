#!/usr/bin/env bash
# Benchmarks of the running agent, side by side with nginx on this machine:
#  - requests per second and p50/p99 latency of a cached Redfish GET over
#    HTTPS with keep-alive, at 1, 4, 16 and 64 connections (wrk), next to
#    nginx serving the same JSON document over HTTPS;
#  - start-up time from the supervisor's start to the first answered GET,
#    and the phases of STARTS (default 3) starts, read from the debug-level
#    phase lines of both processes and the supervisor's own lines;
#  - idle resident memory and CPU of the monitor and the Redfish process.
#
#   bench/agent_bench.sh [stage dir]      (as root; default build/release/stage)
#
# Settings: BENCH_SECONDS (per wrk run, default 10), IDLE_SECONDS (default
# 180), STARTS (default 3; 0 skips the phase table). wrk and nginx are installed with apt-get when missing (asked first
# unless BENCH_INSTALL=yes). The resource read is the fake Nic model of the
# test models (OLVU_TEST_MODELS=1), cached by its timer.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/bench_lib.sh"
stage=${1:-$top/build/release/stage}
secs=${BENCH_SECONDS:-10}
idle=${IDLE_SECONDS:-180}

for p in bin/Monitor bin/Olvu_RedfishMain sim/sim_supervisor sim/sim_bmc; do
  if [ ! -x "$stage/$p" ]; then echo "$stage/$p is missing: build the stage first (scripts/build.sh release)."; exit 1; fi
done
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  echo "The benchmark needs: ${need[*]} (Debian packages)."
  if [ "${BENCH_INSTALL:-}" != yes ]; then
    read -r -p "Install them with apt-get now? [y/N] " a
    [ "$a" = y ] || [ "$a" = Y ] || exit 1
  fi
  apt-get install -y "${need[@]}" >/dev/null || { echo "apt-get failed"; exit 1; }
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/olvu_bench.XXXXXX)
root="$work/root"
cp -a "$stage" "$root"
sup_pid=""; bmc_pid=""; nginx_pid=""
cleanup() {
  [ -n "$sup_pid" ] && kill -TERM "$sup_pid" 2>/dev/null && wait "$sup_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null
  [ -n "$bmc_pid" ] && kill -TERM "$bmc_pid" 2>/dev/null && wait "$bmc_pid" 2>/dev/null
  sleep 0.5
  release_workdir "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ini="$root/config/Olvu.ini"
set_ini() { if grep -q "^$1=" "$ini"; then sed -i "s|^$1=.*|$1=$2|" "$ini"; else sed -i "/^\[Olvu_System\]/a $1=$2" "$ini"; fi; }

socket_port=$(free_port 28091); http_port=$(free_port 28090)
[ "$http_port" = "$socket_port" ] && http_port=$(free_port $((socket_port + 1)))
nginx_port=$(free_port 28443); [ "$nginx_port" = "$http_port" ] && nginx_port=$(free_port $((http_port + 1)))
set_ini Olvu_socket_port "$socket_port"; set_ini Olvu_http_server_port "$http_port"
set_ini Olvu_http_server_ip 127.0.0.1; set_ini Olvu_user root
# Fake Nic model with 8 ports, collected every 30 s: the shipped "Nic"
# entry is replaced (a second entry of the same name would not count).
cm="$root/config/ClassMap.ini"
grep -q '"Register"' "$cm" || sed -i '0,/{/s//{\n    "Register": {"class": "test.FakeRegister.FakeRegister", "keys": ""},/' "$cm"
if grep -q '^ *"Nic": *{' "$cm"; then
  sed -i 's|^\( *\)"Nic": *{[^}]*}|\1"Nic": {"class": "test.FakeNic.FakeNic", "keys": ""}|' "$cm"
else
  sed -i '0,/{/s//{\n    "Nic": {"class": "test.FakeNic.FakeNic", "keys": ""},/' "$cm"
fi
# The log housekeeping starts first (it names the log directory), then the
# BMC link's services; the OlvuToken timer makes the token that the BMC asks
# for over the link device.
sed -i 's|^\( *"BeforeTimer": *\)"[^"]*"|\1"LoggerWatch,CharDevice,ProductInfo,Register"|' "$cm"
cat >"$root/config/Monitor.ini" <<'EOF'
{"OlvuToken": {"enabled": true, "isLocal": true, "intervalTime": 5, "runTimes": 1, "action": {"OlvuToken_All": {}}},
 "Nic": {"enabled": true, "intervalTime": 30, "runTimes": 0, "action": {"Nic_All": {"hasList": true}}}}
EOF
{ printf '{'; for i in 0 1 2 3 4 5 6 7; do [ $i -gt 0 ] && printf ', '
  printf '"0000:00:1c.0_0000:3b:00.%d": {"Name": "eth%d", "LinkStatus": "LinkUp"}' $i $i; done; printf '}\n'; } \
  >"$root/config/TestNic.json"

# Simulated BMC with its devices (the agent takes its token over the device).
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

# Start-up: supervisor start to the first answered service-root GET (any
# HTTP status: without a token the answer is 401). The supervisor's lines
# are stamped as they come (wall clock, as the log lines).
stamp() { while IFS= read -r l; do printf '%s %s\n' "$(date +%s.%N)" "$l"; done; }
start_agent() {
  t0=$(date +%s.%N)
  OLVU_TEST_MODELS=1 "$root/sim/sim_supervisor" "$root" > >(stamp >"$work/supervisor.out") 2>&1 &
  sup_pid=$!
  until [ "$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$http_port/redfish/v1" 2>/dev/null)" != 000 ]; do
    kill -0 "$sup_pid" 2>/dev/null || { echo "The agent did not start:"; cat "$work/supervisor.out"; exit 1; }
    sleep 0.01
  done
  t1=$(date +%s.%N)
  startup=$(echo "$t1 - $t0" | bc)
}
stop_agent() {
  kill -TERM "$sup_pid" 2>/dev/null; wait "$sup_pid" 2>/dev/null; sup_pid=""
}
# Milliseconds from t0 to the first log line holding $2 in log file $1.
log_ms() {
  local line; line=$(grep -m1 -F -- "$2" "$root/log/$1" 2>/dev/null) || { echo -; return; }
  local s; s=$(date -d "${line:0:19}" +%s 2>/dev/null) || { echo -; return; }
  awk -v s="$s" -v ms="${line:20:3}" -v t0="$t0" 'BEGIN { printf "%d", (s + ms / 1000 - t0) * 1000 }'
}
sup_ms() {
  local line; line=$(grep -m1 -F -- "supervisor: $1" "$work/supervisor.out" 2>/dev/null) || { echo -; return; }
  awk -v t="${line%% *}" -v t0="$t0" 'BEGIN { printf "%d", (t - t0) * 1000 }'
}
# The phases of one start, from the debug-level phase lines of both
# processes and the supervisor's own lines; one column per start.
phase_names=("monitor process and loggers" "engine and cache locks" "certificate and socket server"
  "BeforeTimer services (start line)" "timers started (supervisor)" "Redfish process and loggers"
  "Redfish TLS context" "Redfish templates and routes" "Redfish listening" "first answered GET"
  "timers' first passes done" "AfterTimer services done")
phases_of_start() {
  local c="common.log" h="http_server.log"
  printf '%s\n' "$(log_ms $c 'Start-up phase: process and loggers ready.')" \
    "$(log_ms $c 'Start-up phase: engine and cache locks ready.')" "$(log_ms $c 'Server start successfully')" \
    "$(log_ms $c 'Start before timer done')" "$(sup_ms 'runStartTimersThread: ')" \
    "$(log_ms $h 'start main funciton.')" "$(log_ms $h 'Start-up phase: TLS context ready.')" \
    "$(log_ms $h 'Start-up phase: templates and route groups ready.')" "$(log_ms $h 'Start-up phase: listening.')" \
    "$(awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%d", (a - b) * 1000 }')" \
    "$(log_ms $c 'Timer initialize completed.')" "$(log_ms $c 'After timer start completed.')"
}
# STARTS start-ups with the phase lines on (debug level for the monitor's
# and the Redfish process's loggers), then the measured run at the shipped
# levels.
starts=${STARTS:-3}
cfg="$root/config/logging.cfg"
cp "$cfg" "$work/logging.cfg"
sed -i 's#\("\(commonLogger\|httpLogger\)": {"level": "\)[A-Z]*"#\1DEBUG"#' "$cfg"
for i in $(seq 1 "$starts"); do
  rm -f "$root"/log/*.log
  start_agent
  sleep 2   # the AfterTimer services and the timers' first passes
  phases_of_start >"$work/phases.$i"
  stop_agent
done
cp "$work/logging.cfg" "$cfg"
rm -f "$root"/log/*.log
start_agent

# The cached read: the Ethernet collection with the agent token, else the
# service root (the token and plug-in id come from the BMC link).
token=$("$root/sim/sim_bmc" ctl "$ctl" '{"cmd": "requestAgentToken", "timeoutMs": 20000}' 2>/dev/null |
  grep -o '"token": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
path=/redfish/v1
what="service root (no agent token over the link)"
if [ -n "$token" ]; then
  # The BMC's plug-in path ("/<sms>/<smsID>") below the service root.
  smsid=$(printf '%s' "$info" | grep -o '"smsId": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
  cand="/redfish/v1$smsid/Systems/1/EthernetInterfaces"
  if curl -sk -o /dev/null -w '%{http_code}' -H "X-Auth-Token: $token" "https://127.0.0.1:$http_port$cand" | grep -q 200; then
    path=$cand; what="Ethernet collection (cached Nic list, 8 members)"
  fi
fi
curl -sk ${token:+-H "X-Auth-Token: $token"} "https://127.0.0.1:$http_port$path" >"$work/doc.json"

# nginx serving the same document over HTTPS with keep-alive.
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
cp "$work/doc.json" "$work/nginx/www/doc.json"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" >/dev/null 2>&1
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/nginx/cert.pem; ssl_certificate_key $work/nginx/key.pem;
    ssl_protocols TLSv1.2;
    location / { root $work/nginx/www; default_type application/json; try_files /doc.json =404; }
  }
}
EOF
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
until ! port_free "$nginx_port"; do sleep 0.05; done

# wrk: requests/s, p50, p99 (in ms).
run_wrk() {
  local url=$1 conns=$2 hdr=$3 out
  out=$(wrk -t "$(( conns < 4 ? conns : 4 ))" -c "$conns" -d "${secs}s" --latency ${hdr:+-H "$hdr"} "$url" 2>&1)
  local rps p50 p99
  rps=$(printf '%s\n' "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(printf '%s\n' "$out" | awk '$1=="50%" {print $2}')
  p99=$(printf '%s\n' "$out" | awk '$1=="99%" {print $2}')
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
to_ms() {
  local v=$1
  case "$v" in
    *us) echo "$v" | sed 's/us//' | awk '{printf "%.3f", $1/1000}' ;;
    *ms) echo "$v" | sed 's/ms//' ;;
    *s) echo "$v" | sed 's/s//' | awk '{printf "%.1f", $1*1000}' ;;
    *) echo "-" ;;
  esac
}

echo
echo "Read: GET $path -- $what"
echo "Document: $(wc -c <"$work/doc.json") bytes; $secs s per run; $(nproc) CPUs"
printf '%-6s | %12s %9s %9s | %12s %9s %9s | %8s\n' conns "agent rps" "p50 ms" "p99 ms" "nginx rps" "p50 ms" "p99 ms" "rps x"
for c in 1 4 16 64; do
  read -r a_rps a50 a99 < <(run_wrk "https://127.0.0.1:$http_port$path" "$c" "${token:+X-Auth-Token: $token}")
  read -r n_rps n50 n99 < <(run_wrk "https://127.0.0.1:$nginx_port/doc.json" "$c" "")
  ratio=$(awk -v a="$a_rps" -v n="$n_rps" 'BEGIN { if (n > 0) printf "%.3f", a / n; else print "-" }')
  printf '%-6s | %12s %9s %9s | %12s %9s %9s | %8s\n' "$c" "$a_rps" "$a50" "$a99" "$n_rps" "$n50" "$n99" "$ratio"
done

# Idle: resident memory and CPU share over the idle window.
pid_of() { for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$root/bin/$1" ] && basename "$p" && return; done; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null; }
mon=$(pid_of Monitor); red=$(pid_of Olvu_RedfishMain)
hz=$(getconf CLK_TCK)
m0=$(ticks "$mon"); r0=$(ticks "$red")
echo
echo "Idle for $idle s ..."
sleep "$idle"
m1=$(ticks "$mon"); r1=$(ticks "$red")
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null; }
printf '%-18s | %10s | %10s\n' process "RSS KiB" "CPU %"
printf '%-18s | %10s | %10s\n' Monitor "$(rss "$mon")" "$(awk -v a="$m0" -v b="$m1" -v h="$hz" -v s="$idle" 'BEGIN{printf "%.3f", (b-a)/h/s*100}')"
printf '%-18s | %10s | %10s\n' Olvu_RedfishMain "$(rss "$red")" "$(awk -v a="$r0" -v b="$r1" -v h="$hz" -v s="$idle" 'BEGIN{printf "%.3f", (b-a)/h/s*100}')"
echo
printf 'Start-up to the first answered GET: %.2f s (shipped log levels)\n' "$startup"
if [ "$starts" -gt 0 ]; then
  echo
  echo "Start-up phases, ms from the supervisor's start to the end of each phase ($starts starts, phase lines on):"
  printf '%-36s' phase; for i in $(seq 1 "$starts"); do printf ' %8s' "start $i"; done; echo
  for n in "${!phase_names[@]}"; do
    printf '%-36s' "${phase_names[$n]}"
    for i in $(seq 1 "$starts"); do printf ' %8s' "$(sed -n "$((n + 1))p" "$work/phases.$i")"; done; echo
  done
fi
