#!/usr/bin/env bash
# The whole agent against the demo host (sim/hosts/demo) with the shipped
# configuration, each figure next to a reference on this machine in the
# same run:
#   passes   one pass of every default timer (and a second, steady one):
#            wall time, pacing waits, CPU time, outside commands started,
#            and the instructions of the pass under callgrind (repeatable);
#   startup  from the supervisor's start to the first answered request,
#            next to nginx's start to its first answered request;
#   get      the cached GET of a drive, an Ethernet port and a volume over
#            HTTPS at 1 and 4 connections (p50, p99), next to nginx serving
#            the same documents over HTTPS;
#   idle     PSS, CPU share of one core, threads and descriptors of the
#            monitor, the Redfish process and the forwarding daemon over
#            IDLE_SECONDS (of the demo run and of a second run serving this
#            machine's own host), next to prometheus-node-exporter scraped
#            every SCRAPE_SECONDS.
#
#   bash bench/demo_bench.sh [passes] [startup] [get] [idle]   (as root; default: all)
#
# Builds what it needs in BENCH_BUILD (default build/release, at most
# BENCH_JOBS=3 jobs) and installs the reference tools that are missing (wrk,
# nginx, prometheus-node-exporter, valgrind) with apt-get. The agent runs
# through sim/manager/run-agent.sh --demo in a copy of the staged install
# root under a temporary directory, which is removed at the end with
# everything that was started (BENCH_KEEP=1 keeps the directory).
#
# Settings: PASSES (2), CALLGRIND (1: also count instructions), SLOWDISK_PERIOD
# (seconds of the slow-disk measuring pass in the passes run, default 30; the
# shipped 300 s is one sample every 3 s throughout), GET_SECONDS (10 per wrk
# run), IDLE_SECONDS (600), SCRAPE_SECONDS (30), IDLE_OWN_HOST (1: the idle
# window also runs the agent serving this machine's own host).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/bench_lib.sh"
build=${BENCH_BUILD:-$top/build/release}
jobs=${BENCH_JOBS:-3}
passes=${PASSES:-2}
callgrind=${CALLGRIND:-1}
slowdisk_period=${SLOWDISK_PERIOD:-30}
get_secs=${GET_SECONDS:-10}
idle_secs=${IDLE_SECONDS:-600}
scrape_secs=${SCRAPE_SECONDS:-30}
idle_own=${IDLE_OWN_HOST:-1}

sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=(passes startup get idle)
for s in "${sections[@]}"; do
  case "$s" in passes|startup|get|idle) ;; *) echo "usage: $0 [passes] [startup] [get] [idle]" >&2; exit 2 ;; esac
done
want() { local s; for s in "${sections[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "Run it as root: the simulated BMC mounts its link devices with FUSE and the agent starts as root." >&2
  exit 1
fi

# ---- build and reference tools -------------------------------------------
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "${launcher[@]}" >/dev/null || exit 1
fi
echo "Building the stage and the timer pass benchmark in $build (-j$jobs) ..."
nice cmake --build "$build" -j "$jobs" --target stage timer_pass_bench >/dev/null || {
  echo "The build failed: cmake --build $build --target stage timer_pass_bench" >&2; exit 1; }
stage=$build/stage
passbin=$build/bench/timer_pass_bench
NODE_EXPORTER=/usr/bin/prometheus-node-exporter
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
need=()
{ want get || want startup; } && { command -v wrk >/dev/null || need+=(wrk); [ -x "$NGINX" ] || need+=(nginx); }
want idle && { [ -x "$NODE_EXPORTER" ] || need+=(prometheus-node-exporter); }
want passes && [ "$callgrind" = 1 ] && { command -v valgrind >/dev/null || need+=(valgrind); }
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing the reference tools: ${need[*]} (Debian packages; not used by the agent)."
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null || {
    echo "apt-get failed" >&2; exit 1; }
fi

# ---- work directory and clean-up -----------------------------------------
work=$(mktemp -d /tmp/olvu_demo_bench.XXXXXX)
agent_pid=""; agent_pids=(); nginx_pid=""; exporter_pid=""
stop_pid() {  # pid, signal: ends one process that this script started
  [ -n "$1" ] || return 0
  kill -"$2" "$1" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
# Processes that a run left behind: programs of the install roots under the
# work directory (such as the forwarders that the start-up services began).
stop_leftovers() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$work"/*) stop_pid "${p#/proc/}" TERM ;; esac
  done
}
cleanup() {
  trap '' INT TERM
  # run-agent.sh stops the supervisor (and with it the agent), then the
  # simulated BMC, and unmounts its devices.
  stop_pid "$agent_pid" TERM; agent_pid=""
  for p in "${agent_pids[@]}"; do stop_pid "$p" TERM; done; agent_pids=()
  stop_pid "$nginx_pid" TERM; nginx_pid=""
  stop_pid "$exporter_pid" TERM; exporter_pid=""
  stop_leftovers
  release_workdir "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Lines of a command's output, each with the time it came.
stamp() { while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; }

echo
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), load $(load)"

# ---- one timer pass ----------------------------------------------------------
# The passes run on the monitor's engine in timer_pass_bench, which the local
# run's script starts in the supervisor's place (OLVU_SIM_DIR names a copy of
# the stand-ins whose supervisor is the benchmark): the demo host, its fake
# tools, the simulated BMC and the monitor's environment are those of a demo
# run, the start-up services included.
pass_run() {  # label, command prefix (words)...
  local dir=$work/passes-$1; shift
  mkdir -p "$dir/sim"
  cp -a "$stage" "$dir/root"
  sed -i "s/\"periodSecond\": *[0-9]*/\"periodSecond\": $slowdisk_period/" "$dir/root/config/DiskIOAnalysis.json"
  for f in "$dir/root/sim/"*; do ln -s "$f" "$dir/sim/"; done
  rm -f "$dir/sim/sim_supervisor"
  {
    echo '#!/usr/bin/env bash'
    echo '# Supervisor of the passes run: the timer passes in the environment that'
    echo '# the supervisor gives the monitor, instead of the agent.'
    printf 'exec env -i PATH="$OLVU_TEST_PATH:/usr/sbin:/usr/bin:/sbin:/bin" LANG=C CDEV_HOST_ROOT="$CDEV_HOST_ROOT" '
    printf 'OLVU_HOST_ROOT="$OLVU_HOST_ROOT" OLVU_SIM_FIXTURES="$OLVU_SIM_FIXTURES" '
    printf '%q ' "$@" "$passbin" --root
    printf '"$1" --passes %q >%q 2>%q\n' "$passes" "$dir/passes.out" "$dir/passes.err"
  } >"$dir/sim/sim_supervisor"
  chmod +x "$dir/sim/sim_supervisor"
  OLVU_SIM_DIR="$dir/sim" "$dir/root/sim/run-agent.sh" --demo "$dir/root" >"$dir/run.log" 2>&1 &
  agent_pid=$!
  wait "$agent_pid"; agent_pid=""
  stop_leftovers
  if ! grep -q '^all (first pass)' "$dir/passes.out" 2>/dev/null; then
    echo "The $1 passes run failed; its output:" >&2
    cat "$dir/passes.out" "$dir/passes.err" "$dir/run.log" >&2
    return 1
  fi
}

if want passes; then
  echo
  echo "== One pass of every default timer (demo host, shipped config/Monitor.ini; passes per timer: $passes) =="
  echo "Load before: $(load)"
  pass_run native || exit 1
  cg=""
  if [ "$callgrind" = 1 ]; then
    # Dump files carry the process id: a child that ends before its exec
    # would write its own.
    pass_run callgrind valgrind --tool=callgrind --callgrind-out-file="$work/passes-callgrind/cg.%p" \
      --collect-atstart=no '--toggle-collect=OlvuTimer::dowork()' '--dump-after=OlvuTimer::dowork()' || exit 1
    # One dump per pass, in the order of the passes: the instructions of the
    # timer's thread inside its pass.
    cgpid=$(ls "$work/passes-callgrind/" | sed -n 's/^cg\.\([0-9]*\)\.[0-9]*$/\1/p' | sort | uniq -c | sort -rn | awk 'NR == 1 { print $2 }')
    cg=$(for f in $(ls "$work/passes-callgrind/" | grep -E "^cg\.$cgpid\.[0-9]+\$" | sort -t. -k3 -n); do
      awk '/^(summary|totals):/ { print $2; exit }' "$work/passes-callgrind/$f"; done | tr '\n' ' ')
  fi
  echo "Load after: $(load)"
  sed -n '1,/^timer /{/^timer /!p}' "$work/passes-native/passes.out"
  awk -v cg="$cg" '
    BEGIN { n = split(cg, ir, " ") }
    /^timer / { printf "%-18s %4s %8s %8s %9s %9s %9s %5s %9s  %s\n", "timer", "pass", "wall s", "waits s",
                "thread ms", "proc ms", "tools ms", "cmds", "M instr", "commands started"; next }
    /^all \(first pass\)/ { printf "%-18s %4s %8s %8s %9s %9s %9s %5s %9s\n", "all (first pass)", $4, $5, $6, $7, $8, $9, $10, (n ? sprintf("%.1f", first / 1e6) : "-"); next }
    $2 ~ /^[0-9]+$/ {
      rest = $0; for (i = 1; i <= 8; i++) sub(/^ *[^ ]+/, "", rest); sub(/^ */, "", rest)
      k++; m = (k <= n) ? sprintf("%.2f", ir[k] / 1e6) : "-"
      if ($2 == 1 && k <= n) first += ir[k]
      printf "%-18s %4s %8s %8s %9s %9s %9s %5s %9s  %s\n", $1, $2, $3, $4, $5, $6, $7, $8, m, rest; next }
    $2 == "-" || /^other threads/ { print }
  ' "$work/passes-native/passes.out"
  [ "$callgrind" = 1 ] && [ -z "$cg" ] && echo "(callgrind wrote no pass dumps)"
fi

# ---- the agent ---------------------------------------------------------------
# start_agent <name> [--demo]: the whole agent through the local run's script
# in a copy of the stage under $work/<name>; sets startup (supervisor start to
# the first answered request, any status), ready (to the simulated BMC's
# token request and subscription), http_port, root, token and sms.
start_agent() {
  local dir=$work/$1 pid t0; shift
  mkdir -p "$dir"
  cp -a "$stage" "$dir/root"
  root=$dir/root
  "$root/sim/run-agent.sh" "$@" "$root" > >(stamp >"$dir/run.log") 2>&1 &
  pid=$!
  agent_pids+=("$pid")
  # The supervisor starts right after this line; the service port is in
  # config/Olvu.ini by then.
  for _ in $(seq 1 600); do grep -q ' Simulated BMC: ' "$dir/run.log" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
  t0=$(awk '/ Simulated BMC: / { print $1; exit }' "$dir/run.log")
  http_port=$(sed -n 's/^Olvu_http_server_port=//p' "$root/config/Olvu.ini")
  if [ -z "$t0" ] || [ -z "$http_port" ]; then echo "The local run did not start:"; cat "$dir/run.log"; return 1; fi
  until [ "$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$http_port/redfish/v1" 2>/dev/null)" != 000 ]; do
    kill -0 "$pid" 2>/dev/null || { echo "The local run ended:"; cat "$dir/run.log"; return 1; }
    sleep 0.02
  done
  startup=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  # Ready: the simulated BMC has taken the agent token and subscribed.
  for _ in $(seq 1 1200); do grep -q ' Press Ctrl-C' "$dir/run.log" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ready=$(awk -v a="$t0" '/ Press Ctrl-C/ { printf "%.2f", $1 - a; exit }' "$dir/run.log")
  local info ctl
  info=$(cat "$root/run/bmc/sim_bmc.json")
  ctl=$(printf '%s' "$info" | grep -o '"controlSocket": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
  sms=$(printf '%s' "$info" | grep -o '"smsId": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
  token=$("$root/sim/sim_bmc" ctl "$ctl" '{"cmd": "requestAgentToken", "timeoutMs": 20000}' 2>/dev/null |
    grep -o '"token": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/')
  [ -n "$token" ] || { echo "No agent token from the simulated BMC."; return 1; }
}

if want startup || want get || want idle; then
  start_agent demo --demo || exit 1
  demo_root=$root
fi

# nginx over HTTPS (TLS 1.2, keep-alive) serving the files of $1/www.
start_nginx() {
  local d=$1 port=$2
  mkdir -p "$d/www" "$d/tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -keyout "$d/key.pem" -out "$d/cert.pem" >/dev/null 2>&1
  cat >"$d/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $d/tmp; proxy_temp_path $d/tmp; fastcgi_temp_path $d/tmp;
  uwsgi_temp_path $d/tmp; scgi_temp_path $d/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $d/cert.pem; ssl_certificate_key $d/key.pem;
    ssl_protocols TLSv1.2;
    default_type application/json;
    location / { root $d/www; }
  }
}
EOF
  local t=$EPOCHREALTIME
  "$NGINX" -c "$d/nginx.conf" -p "$d" &
  nginx_pid=$!
  until [ "$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/" 2>/dev/null)" != 000 ]; do
    kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start:"; cat "$d/error.log"; return 1; }
    sleep 0.02
  done
  nginx_startup=$(awk -v a="$t" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
}

if want startup || want get; then
  nginx_port=$(free_port 28643)
  start_nginx "$work/nginx" "$nginx_port" || exit 1
fi

if want startup; then
  echo
  echo "== Start-up to the first answered request (load $(load)) =="
  printf '%-56s %8s\n' "" "seconds"
  printf '%-56s %8s\n' "agent (demo host): supervisor start to first answer" "$startup"
  printf '%-56s %8s\n' "agent (demo host): to the BMC's token and subscription" "${ready:--}"
  printf '%-56s %8s\n' "nginx: start to first answer" "$nginx_startup"
  echo "(bench/agent_bench.sh prints the phases of the agent's start-up)"
fi

# wrk: requests/s, p50 and p99 in ms.
to_ms() {
  case "$1" in
    *us) awk -v v="${1%us}" 'BEGIN { printf "%.3f", v / 1000 }' ;;
    *ms) awk -v v="${1%ms}" 'BEGIN { printf "%.3f", v }' ;;
    *s) awk -v v="${1%s}" 'BEGIN { printf "%.1f", v * 1000 }' ;;
    *) echo - ;;
  esac
}
run_wrk() {  # url, connections, header
  local out
  out=$(wrk -t "$2" -c "$2" -d "${get_secs}s" --latency ${3:+-H "$3"} "$1" 2>&1)
  printf '%s %s %s\n' "$(printf '%s\n' "$out" | awk '/Requests\/sec/ { print $2 }')" \
    "$(to_ms "$(printf '%s\n' "$out" | awk '$1 == "50%" { print $2 }')")" \
    "$(to_ms "$(printf '%s\n' "$out" | awk '$1 == "99%" { print $2 }')")"
}

if want get; then
  base="https://127.0.0.1:$http_port/redfish/v1$sms/Systems/1"
  auth="X-Auth-Token: $token"
  # The first member of a collection (one behind a RAID controller when there
  # is one), once the timers have filled it.
  first_member() {
    local coll=$1 m=""
    for _ in $(seq 1 120); do
      m=$(curl -sk -H "$auth" "$base/$coll" | grep -o '"@odata.id": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/' |
        grep "/Systems/1/$coll/[^/]*$" | awk '/\/RAID_/ { print; exit } NR == 1 { f = $0 } END { if (f != "") print f }' | head -1)
      [ -n "$m" ] && break
      sleep 1
    done
    echo "$m"
  }
  echo
  echo "== Cached GET over HTTPS, keep-alive ($get_secs s per wrk run; load $(load)) =="
  printf '%-8s %-5s | %10s %8s %8s | %10s %8s %8s | %6s %6s\n' resource conns "agent rps" "p50 ms" "p99 ms" \
    "nginx rps" "p50 ms" "p99 ms" "p50 x" "rps x"
  for r in drive:Storage/1/Drives port:EthernetInterfaces volume:Storage/1/Volumes; do
    name=${r%%:*}
    url=$(first_member "${r#*:}")
    if [ -z "$url" ]; then printf '%-8s no member in %s\n' "$name" "${r#*:}"; continue; fi
    curl -sk -H "$auth" "https://127.0.0.1:$http_port$url" >"$work/nginx/www/$name.json"
    urls+=("$name $url $(wc -c <"$work/nginx/www/$name.json") bytes")
    for c in 1 4; do
      read -r a_rps a50 a99 < <(run_wrk "https://127.0.0.1:$http_port$url" "$c" "$auth")
      read -r n_rps n50 n99 < <(run_wrk "https://127.0.0.1:$nginx_port/$name.json" "$c" "")
      printf '%-8s %-5s | %10s %8s %8s | %10s %8s %8s | %6s %6s\n' "$name" "$c" "$a_rps" "$a50" "$a99" "$n_rps" "$n50" "$n99" \
        "$(awk -v a="$a50" -v n="$n50" 'BEGIN { if (n > 0) printf "%.1f", a / n; else print "-" }')" \
        "$(awk -v a="$a_rps" -v n="$n_rps" 'BEGIN { if (n > 0) printf "%.3f", a / n; else print "-" }')"
    done
  done
  printf 'read: %s\n' "${urls[@]}"
  echo "(p50 x: the agent's median over nginx's; rps x: the agent's share of nginx's rate)"
fi
stop_pid "$nginx_pid" TERM; nginx_pid=""

if want idle; then
  pid_of() { for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && basename "$p" && return; done; }
  names=(); pids=(); exes=()
  for n in Monitor Olvu_RedfishMain cdev_agent; do
    names+=("$n (demo)"); exes+=("$demo_root/bin/$n"); pids+=("$(pid_of "$demo_root/bin/$n")"); done
  # The same agent serving this machine's own host, beside the demo run.
  if [ "$idle_own" = 1 ]; then
    start_agent own || exit 1
    own_note="; own-host agent: first answer after $startup s, ready after ${ready:--} s"
    for n in Monitor Olvu_RedfishMain cdev_agent; do
      names+=("$n (own host)"); exes+=("$root/bin/$n"); pids+=("$(pid_of "$root/bin/$n")"); done
  fi
  exporter_port=$(free_port 29100)
  "$NODE_EXPORTER" --web.listen-address="127.0.0.1:$exporter_port" >"$work/node_exporter.log" 2>&1 &
  exporter_pid=$!
  until ! port_free "$exporter_port"; do kill -0 "$exporter_pid" 2>/dev/null || break; sleep 0.05; done
  curl -s -o /dev/null "http://127.0.0.1:$exporter_port/metrics"
  names+=(node_exporter); exes+=("$NODE_EXPORTER"); pids+=("$exporter_pid")
  ticks() { awk '{ print $14 + $15, $16 + $17 }' "/proc/$1/stat" 2>/dev/null; }
  pss() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null; }
  declare -A t0s c0s pmax
  for i in "${!names[@]}"; do
    read -r a b < <(ticks "${pids[$i]}"); t0s[$i]=${a:-0}; c0s[$i]=${b:-0}; pmax[$i]=0
  done
  echo
  echo "Idle for $idle_secs s (node_exporter scraped every $scrape_secs s; load at start $(load)${own_note:-}) ..."
  start=$SECONDS; next_scrape=0
  while [ $((SECONDS - start)) -lt "$idle_secs" ]; do
    if [ $((SECONDS - start)) -ge $next_scrape ]; then
      curl -s -o /dev/null "http://127.0.0.1:$exporter_port/metrics"; next_scrape=$((next_scrape + scrape_secs))
    fi
    for i in "${!names[@]}"; do
      p=$(pss "${pids[$i]}"); [ -n "$p" ] && [ "$p" -gt "${pmax[$i]}" ] && pmax[$i]=$p
    done
    sleep 5
  done
  hz=$(getconf CLK_TCK)
  echo "== Idle footprint over $idle_secs s (every default timer; load at end $(load)) =="
  printf '%-28s | %9s %9s | %8s %9s | %7s %5s\n' process "PSS KiB" "max KiB" "CPU %" "tools %" threads fds
  for i in "${!names[@]}"; do
    pid=${pids[$i]}
    if [ -z "$pid" ] || [ ! -d "/proc/$pid" ]; then
      # Started again during the window (by the supervisor): no CPU share.
      now=$(pid_of "${exes[$i]}")
      printf '%-28s | %s\n' "${names[$i]}" "${pid:-not running} ended during the window${now:+, now $now}"
      continue
    fi
    read -r a b < <(ticks "$pid")
    p=$(pss "$pid"); [ "${p:-0}" -gt "${pmax[$i]}" ] && pmax[$i]=$p
    printf '%-28s | %9s %9s | %8s %9s | %7s %5s\n' "${names[$i]}" "$p" "${pmax[$i]}" \
      "$(awk -v a="${t0s[$i]}" -v b="$a" -v h="$hz" -v s="$idle_secs" 'BEGIN { printf "%.3f", (b - a) / h / s * 100 }')" \
      "$(awk -v a="${c0s[$i]}" -v b="$b" -v h="$hz" -v s="$idle_secs" 'BEGIN { printf "%.3f", (b - a) / h / s * 100 }')" \
      "$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")" "$(ls "/proc/$pid/fd" | wc -l)"
  done
  echo "(CPU %: of one core, the process itself; tools %: the outside commands it started and waited for)"
  for d in demo own; do
    [ -f "$work/$d/run.log" ] && echo "$d run, supervisor restarts so far: $(grep -c 'supervisor:.*restart' "$work/$d/run.log")"
  done
fi
exit 0
