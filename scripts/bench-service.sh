#!/usr/bin/env bash
# Load comparison of the real gateway with nginx (sendfile on), both on loopback and serving the
# same files. The gateway runs as shipped: the release binary, launched by the agent-side stand-in
# on the example configuration, log level INFO, every log record going to the agent's logging pipe,
# where the stand-in reads and drops it. Roads: small and large "/file/" transfers, the "/download/"
# redirect of a hosted package (nginx: `return 302`), "/health" (nginx: `return 200`); each once
# more with the gateway at log level ERROR. Every run of the gateway follows a run of nginx on the
# same road, and the figure is the median of several such pairs, so that a machine whose load
# drifts shows in both halves of a ratio. Then resident memory with idle keep-alive connections,
# and the catalogue figures at 100,000 records when the catalogue benchmark is built (`make bench`).
#
#   bash scripts/install-deps.sh --extras   # nginx-light, wrk
#   bash scripts/bench-service.sh           # DURATION=3s ROUNDS=3 CONNS=64 IDLE_CONNS=10000 to change the runs
#   BUILD=build/other bash scripts/bench-service.sh   # another build of the gateway and agentcore
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dur=${DURATION:-3s}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
gw_port=${GW_PORT:-18080}
ngx_port=${NGX_PORT:-18081}
up_port=${UP_PORT:-18082}
idle=${IDLE_CONNS:-10000}

ulimit -n 20000 2>/dev/null || true

source "$root/scripts/bench-gateway.sh"
ngx_pid=""
cleanup() {
  [[ -n "$ngx_pid" ]] && kill "$ngx_pid" 2>/dev/null
  bench_cleanup
}
trap cleanup EXIT
chmod 755 "$work"
dl="$work/download"
mkdir -p "$dl" "$work/tmp" "$work/pipes" "$work/upstream" "$work/run" "$work/db"  # the database: ../db of the working folder
head -c 4096 /dev/urandom >"$dl/small.bin"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$dl/large.bin"
head -c 4096 /dev/urandom >"$work/upstream/pkg.msi"
sha=$(sha256sum "$work/upstream/pkg.msi" | cut -d' ' -f1)
chmod -R a+rX "$dl"

# The package's upstream, so the gateway fetches and hosts it as it would in the field.
python3 -m http.server "$up_port" --bind 127.0.0.1 --directory "$work/upstream" >/dev/null 2>&1 &
up_pid=$!

# gateway configuration at a log level: the example's defaults, this run's folders and port. The
# one exception: the per-client request rate, which would answer the load generator (a single
# client, where the field has one per endpoint) with 429 after its first 100 requests a second.
write_config() {
  sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" -e "s#\"logLevel\": \"INFO\"#\"logLevel\": \"$1\"#" \
    -e "s#\"maxConcurrentRequests\": 100#\"maxConcurrentRequests\": 1000000000#" \
    "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"
}

start_gateway() {
  write_config "$1"
  launch_gateway
}

dlh=(-H "url: http://127.0.0.1:$up_port/pkg.msi" -H "checksumType: SHA256" -H "checksumValue: $sha"
     -H "endpointID: bench-ep" -H "hostName: bench-host")
curl_dlh=()
for ((i = 1; i < ${#dlh[@]}; i += 2)); do curl_dlh+=(-H "${dlh[$i]}"); done

# The first request starts the fetch; the package is hosted once the answer is a redirect.
host_package() {
  for _ in $(seq 300); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "${curl_dlh[@]}" "http://127.0.0.1:$gw_port/download/")
    [[ "$code" == 302 ]] && return 0
    sleep 0.1
  done
  echo "the package was never hosted (last answer $code)" >&2
  exit 1
}

cat >"$work/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile 20000;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 12000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$ngx_port;
    root $dl;
    location = /health { default_type application/json; return 200 '{"code":200,"message":"ok"}\n'; }
    location = /download/ { return 302 /file$dl/small.bin; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
ngx_pid=$!

# wrk <connections> <url> [headers...]: prints "requests/s bytes/s p99"
measure() {
  local c=$1 url=$2
  shift 2
  local out
  out=$(wrk -t2 -c"$c" -d"$dur" --latency "$@" "$url")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [[ -n "$non2xx" ]] && echo "warning: $non2xx answers with status 400 or above from $url" >&2
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '/Transfer\/sec/ {print $2}' <<<"$out") $(awk '$1=="99%" {print $2}' <<<"$out")"
}

declare -A result
roads=("file 4KiB" "file 100MiB" "download 302" "health")
road_args() {  # <road> <server>: connections, URL and headers of the road
  local port=$gw_port
  [[ $2 == nginx ]] && port=$ngx_port
  case "$1" in
    "file 4KiB") if [[ $2 == nginx ]]; then echo "$conns http://127.0.0.1:$port/small.bin"; else echo "$conns http://127.0.0.1:$port/file$dl/small.bin"; fi ;;
    "file 100MiB") if [[ $2 == nginx ]]; then echo "4 http://127.0.0.1:$port/large.bin"; else echo "4 http://127.0.0.1:$port/file$dl/large.bin"; fi ;;
    "download 302") echo "$conns http://127.0.0.1:$port/download/" ;;
    "health") echo "$conns http://127.0.0.1:$port/health" ;;
  esac
}
# One road against both servers, back to back, so that both runs of a pair meet the same machine
# (a loaded 2-core machine drifts by tens of percent within a minute); the ratio of each pair is kept.
measure_pair() {  # <road> <column> <round>
  local road=$1 col=$2 round=$3 c url extra=()
  [[ $road == "download 302" ]] && extra=("${dlh[@]}")
  read -r c url < <(road_args "$road" nginx)
  local n g
  n=$(measure "$c" "$url" "${extra[@]}")
  read -r c url < <(road_args "$road" gateway)
  g=$(measure "$c" "$url" "${extra[@]}")
  result["$road|$col|$round|nginx"]=$n
  result["$road|$col|$round|gateway"]=$g
  local nr nt gr gt
  read -r nr nt _ <<<"$n"
  read -r gr gt _ <<<"$g"
  if [[ $road == "file 100MiB" ]]; then
    result["$road|$col|$round|ratio"]=$(ratio "$gt" "$nt")
  else
    result["$road|$col|$round|ratio"]=$(ratio "$gr" "$nr")
  fi
}
run_roads() {  # <column>: every road, $rounds times, pairs interleaved
  local col=$1 round road
  for ((round = 1; round <= rounds; round++)); do
    for road in "${roads[@]}"; do measure_pair "$road" "$col" "$round"; done
  done
}
ratio() { awk -v a="$1" -v b="$2" 'function v(x){ if (x ~ /GB$/) return x*1e9; if (x ~ /MB$/) return x*1e6; if (x ~ /KB$/) return x*1e3; return x+0 } BEGIN { if (v(b) > 0) printf "%.2f", v(a)/v(b); else printf "-" }'; }
# The round whose ratio is the median of a road's rounds (the lower middle one for an even count).
median_round() {  # <road> <column>
  local round
  for ((round = 1; round <= rounds; round++)); do echo "${result["$1|$2|$round|ratio"]} $round"; done |
    sort -n | awk -v k=$(((rounds + 1) / 2)) 'NR == k {print $2}'
}

for _ in $(seq 100); do curl -fs "http://127.0.0.1:$ngx_port/health" >/dev/null 2>&1 && break; sleep 0.1; done
start_gateway INFO
host_package
run_roads gateway-INFO

rss_of() {  # resident KiB of a process and its children
  local total=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
idle_rss() {  # <port> <pid>: resident KiB (with children) before and with $idle idle keep-alive connections
  local port=$1 pid=$2 before
  before=$(rss_of "$pid")
  python3 - "$port" "$idle" "$pid" "$before" <<'PY'
import socket, subprocess, sys, time
port, n, pid, before = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    socks.append(s)
for s in socks:
    s.recv(4096)
time.sleep(1)
def rss(p):
    kids = subprocess.run(["pgrep", "-P", p], capture_output=True, text=True).stdout.split()
    total = 0
    for q in [p] + kids:
        try:
            for line in open(f"/proc/{q}/status"):
                if line.startswith("VmRSS"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total
after = rss(pid)
print(f"{before} {after} {(after - before) * 1024 / n:.0f}")
for s in socks:
    s.close()
PY
}
gw_pid=$(pgrep -P "$ac_pid" | head -1)
read -r gb ga gper < <(idle_rss "$gw_port" "$gw_pid")
read -r nb na nper < <(idle_rss "$ngx_port" "$ngx_pid")
stop_gateway

start_gateway ERROR
host_package
run_roads gateway-ERROR
stop_gateway

# Start-up with a full catalogue: the database the runs above left gets 100,000 more records (copies
# of the hosted package's row under other checksums and locations, a third of them hosted, a tenth
# blacklisted), then the gateway is started again and timed to its first redirect.
startup_records=${STARTUP_RECORDS:-100000}
python3 "$root/scripts/add-catalogue-records.py" "$work/db/gateway_db.db" "$startup_records"
t0=$(date +%s.%N)
start_gateway INFO
host_package
t1=$(date +%s.%N)
gw_pid=$(pgrep -P "$ac_pid" | head -1)
startup_rss=$(awk '/VmRSS/ {print $2}' "/proc/$gw_pid/status")
stop_gateway

echo
echo "wrk, $dur per run, $conns connections (4 for 100 MiB), loopback; each road $rounds times against nginx and"
echo "then the gateway, back to back; ratio = gateway / nginx of the median pair (all pairs' ratios after it)"
printf '%-14s %-14s %12s %12s %10s %7s  %s\n' road server req/s transfer/s p99 ratio rounds
for road in "${roads[@]}"; do
  for col in gateway-INFO gateway-ERROR; do
    m=$(median_round "$road" "$col")
    read -r nr nt np <<<"${result["$road|$col|$m|nginx"]}"
    read -r r t p <<<"${result["$road|$col|$m|gateway"]}"
    all=""
    for ((round = 1; round <= rounds; round++)); do all+="${result["$road|$col|$round|ratio"]} "; done
    printf '%-14s %-14s %12s %12s %10s %7s\n' "$road" "nginx" "$nr" "$nt" "$np" ""
    printf '%-14s %-14s %12s %12s %10s %7s  %s\n' "$road" "$col" "$r" "$t" "$p" "${result["$road|$col|$m|ratio"]}" "$all"
  done
done

echo
echo "idle keep-alive connections: $idle"
printf '%-8s RSS before %8s KiB, with connections %8s KiB, per connection %6s bytes\n' gateway "$gb" "$ga" "$gper"
printf '%-8s RSS before %8s KiB, with connections %8s KiB, per connection %6s bytes\n' nginx "$nb" "$na" "$nper"

echo
printf 'start-up with %s more records: %.2f s from launch to the first redirect; gateway resident %s KiB\n' \
  "$startup_records" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$startup_rss"

cat_bench="$root/build/bench/bench_catalogue_bench"
if [[ -x "$cat_bench" ]]; then
  echo
  echo "catalogue at 100,000 records (bench_catalogue_bench):"
  "$cat_bench" 100000 | grep -E "resident memory|load|init|sync" || true
else
  echo
  echo "catalogue figures: build the benchmarks first (make bench) to print them here"
fi
