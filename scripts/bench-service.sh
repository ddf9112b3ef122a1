#!/usr/bin/env bash
# Load comparison of the download service with nginx (sendfile on), both on loopback and serving the
# same files: small and large file transfers, the redirect of a hosted package, the health answer,
# and resident memory with 10,000 idle keep-alive connections.
#
#   bash scripts/install-deps.sh --extras   # nginx-light, wrk
#   bash scripts/bench-service.sh           # DURATION=4s CONNS=50 to change the runs
#   BENCH_BIN=/path/to/bench_service_bench bash scripts/bench-service.sh   # another build
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
dur=${DURATION:-4s}
conns=${CONNS:-50}
svc_port=${SVC_PORT:-18080}
ngx_port=${NGX_PORT:-18081}
idle=${IDLE_CONNS:-10000}
bin=${BENCH_BIN:-$build/bench_service_bench}  # another build of the benchmark server, to compare

if [[ -z "${BENCH_BIN:-}" && ! -x "$build/bench_service_bench" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGATEWAY_BENCHMARKS=ON -DGATEWAY_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target bench_service_bench >/dev/null
fi
ulimit -n 20000 2>/dev/null || true

work=$(mktemp -d)
svc_pid="" ngx_pid=""
cleanup() {
  set +e
  [[ -n "$svc_pid" ]] && kill "$svc_pid" 2>/dev/null
  [[ -n "$ngx_pid" ]] && kill "$ngx_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
dl="$work/download"
mkdir -p "$dl/SHA256/bench" "$work/tmp"
head -c 4096 /dev/urandom >"$dl/small.bin"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$dl/large.bin"
cp "$dl/small.bin" "$dl/SHA256/bench/pkg.msi"
chmod -R a+rX "$dl"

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
    location = /download/ { return 302 /file$dl/SHA256/bench/pkg.msi; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
ngx_pid=$!
"$bin" "$svc_port" "$dl" "$dl/SHA256/bench/pkg.msi" 2>"$work/svc.log" &
svc_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$svc_port/health" >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$ngx_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

dlh=(-H "url: http://upstream.example/pkg.msi" -H "checksumType: SHA256" -H "checksumValue: bench"
     -H "endpointID: bench-ep" -H "hostName: bench-host")

# wrk <name> <server> <connections> <url> [headers...]: one line "name server req/s bytes/s p99"
run() {
  local name=$1 who=$2 c=$3 url=$4
  shift 4
  local out
  out=$(wrk -t2 -c"$c" -d"$dur" --latency "$@" "$url")
  local rps bps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  bps=$(awk '/Transfer\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-22s %-8s %12s %12s %10s %s\n' "$name" "$who" "$rps" "$bps" "$p99" "${non2xx:+(non-2xx: $non2xx)}"
}

printf '%-22s %-8s %12s %12s %10s\n' test server req/s transfer/s p99
run "file 4KiB" gateway "$conns" "http://127.0.0.1:$svc_port/file$dl/small.bin"
run "file 4KiB" nginx "$conns" "http://127.0.0.1:$ngx_port/small.bin"
run "file 100MiB" gateway 4 "http://127.0.0.1:$svc_port/file$dl/large.bin"
run "file 100MiB" nginx 4 "http://127.0.0.1:$ngx_port/large.bin"
run "download 302" gateway "$conns" "http://127.0.0.1:$svc_port/download/" "${dlh[@]}"
run "download 302" nginx "$conns" "http://127.0.0.1:$ngx_port/download/" "${dlh[@]}"
run "health" gateway "$conns" "http://127.0.0.1:$svc_port/health"
run "health" nginx "$conns" "http://127.0.0.1:$ngx_port/health"

rss_of() {  # resident KiB of a process and its children
  local total=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

idle_rss() {  # <port> <pid>: resident KiB before and with $idle idle keep-alive connections
  local port=$1 pid=$2 before
  before=$(rss_of "$pid")
  python3 - "$port" "$idle" "$pid" "$before" <<'PY'
import os, socket, subprocess, sys, time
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
read -r gb ga gper < <(idle_rss "$svc_port" "$svc_pid")
read -r nb na nper < <(idle_rss "$ngx_port" "$ngx_pid")
echo
echo "idle keep-alive connections: $idle"
printf '%-8s RSS before %8s KiB, with connections %8s KiB, per connection %6s bytes\n' gateway "$gb" "$ga" "$gper"
printf '%-8s RSS before %8s KiB, with connections %8s KiB, per connection %6s bytes\n' nginx "$nb" "$na" "$nper"
