#!/usr/bin/env bash
# What slow and silent upstreams cost everyone else, measured on the real release gateway (launched
# by the agent-side stand-in on the example configuration) against local upstreams:
#   1. the first request for a new package on a good upstream (the answer "package is being
#      downloaded"), timed with no other request running and again while PROBES (100) requests
#      for new packages wait on their size probe to a host that accepts connections and never
#      answers; nginx's time for a small static file in the same round as the anchor. Each round
#      starts a fresh gateway and hosts one package first; the figures are the medians of VICTIMS
#      (3) requests in each of ROUNDS (7) rounds.
#   2. the threads of the gateway process at idle and with SLOW (200) fetches running, each of
#      its own package from an upstream that trickles one byte a second, and the time until an
#      unrelated package is hosted meanwhile.
# The gateway and nginx run on the same cores (CPUS, "0,1" by default; empty: not pinned).
#
#   bash scripts/install-deps.sh --extras   # nginx-light
#   bash scripts/bench-slow-upstreams.sh
#   BUILD=build/other ROUNDS=7 VICTIMS=3 PROBES=100 SLOW=200 CPUS=0,1 bash scripts/bench-slow-upstreams.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gw_port=${GW_PORT:-18100}
up_port=${UP_PORT:-18101}
silent_port=${SILENT_PORT:-18102}
ngx_port=${NGX_PORT:-18103}
rounds=${ROUNDS:-7}
probes=${PROBES:-100}
slow=${SLOW:-200}
victims=${VICTIMS:-3}
cpus=${CPUS-0,1}

ulimit -n 20000 2>/dev/null || true

source "$root/scripts/bench-gateway.sh"
ngx_pid=""
silent_pid=""
cleanup() {
  [[ -n "$ngx_pid" ]] && kill "$ngx_pid" 2>/dev/null
  [[ -n "$silent_pid" ]] && kill "$silent_pid" 2>/dev/null
  bench_cleanup
}
trap cleanup EXIT
chmod 755 "$work"
pin() { [[ -n "$cpus" ]] && taskset -a -cp "$cpus" "$1" >/dev/null; return 0; }

# The good upstream serves the files of its folder under /good/; /slow/<name> announces 1 MiB and
# sends one byte a second (for ten minutes at most); GET /slow-running answers how many such bodies
# are being sent now.
cat >"$work/upstream.py" <<'PY'
import http.server, os, sys, threading, time
root, port = sys.argv[1], int(sys.argv[2])
lock, running = threading.Lock(), [0]
SLOW_SIZE = 1 << 20
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, code, length):
        self.send_response(code); self.send_header("Content-Length", str(length)); self.end_headers()
    def serve(self, body):
        path = self.path.split("?")[0]
        if path == "/slow-running":
            with lock: text = str(running[0]).encode()
            self.answer(200, len(text)); self.wfile.write(text); return
        if path.startswith("/slow/"):
            self.answer(200, SLOW_SIZE)
            if not body: return
            with lock: running[0] += 1
            try:
                for _ in range(600):
                    self.wfile.write(b"x"); self.wfile.flush(); time.sleep(1)
            except OSError:
                pass
            finally:
                with lock: running[0] -= 1
            self.close_connection = True
            return
        file = os.path.join(root, path.lstrip("/").removeprefix("good/"))
        if not path.startswith("/good/") or not os.path.isfile(file):
            self.answer(404, 0); return
        self.answer(200, os.path.getsize(file))
        if body:
            with open(file, "rb") as f: self.wfile.write(f.read())
    def do_GET(self): self.serve(True)
    def do_HEAD(self): self.serve(False)
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024
    daemon_threads = True
Server(("127.0.0.1", port), H).serve_forever()
PY
# The silent host: accepts every connection, never reads from it nor answers; the number of
# connections accepted so far is kept in the file given.
cat >"$work/silent.py" <<'PY'
import os, socket, sys
port, count = int(sys.argv[1]), sys.argv[2]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(4096)
held = []
with open(count, "w") as f: f.write("0")
while True:
    c, _ = s.accept(); held.append(c)
    with open(count + ".new", "w") as f: f.write(str(len(held)))
    os.replace(count + ".new", count)
PY

# Packages of the good upstream: one per victim request (a new package each time) and one for the
# two fetches of the slow-fetch run.
mkdir -p "$work/upstream/v" "$work/download-ngx" "$work/tmp"
per_round=$((1 + 2 * victims))  # a warm-up package, then the victims alone and beside the probes
for ((i = 0; i < per_round * rounds + 2; i++)); do head -c 65536 /dev/urandom >"$work/upstream/v/p$i.bin"; done
head -c 4096 /dev/urandom >"$work/download-ngx/small.bin"
chmod -R a+rX "$work/download-ngx"
python3 "$work/upstream.py" "$work/upstream" "$up_port" &
up_pid=$!
python3 "$work/silent.py" "$silent_port" "$work/silent-count" &
silent_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$up_port/slow-running" >/dev/null 2>&1 && [[ -s "$work/silent-count" ]] && break; sleep 0.1; done

# The example's settings, this run's folders and port, a local upstream allowed; the per-client
# request rate lifted (every request of this run comes from one address).
sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" \
  -e "s#\"maxConcurrentRequests\": 100#\"maxConcurrentRequests\": 1000000000#" \
  "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"
grep -q '"allowLocalUpstreams": true' "$work/cfg.json" || { echo "the example configuration does not allow local upstreams" >&2; exit 1; }

cat >"$work/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$ngx_port; root $work/download-ngx; }
}
EOF
if [[ -n "$cpus" ]]; then taskset -c "$cpus" nginx -c "$work/nginx.conf" -p "$work" & else nginx -c "$work/nginx.conf" -p "$work" & fi
ngx_pid=$!
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$ngx_port/small.bin" && break; sleep 0.1; done

# ask URL SUM ENDPOINT [curl options]: "<status> <seconds>" of one /download/ request; the body in $work/body
ask() {
  local url=$1 sum=$2 ep=$3
  shift 3
  curl -s -o "$work/body" -w '%{http_code} %{time_total}\n' "$@" -H "url: $url" -H "checksumType: SHA256" \
    -H "checksumValue: $sum" -H "endpointID: $ep" -H "hostName: host-$ep" "http://127.0.0.1:$gw_port/download/"
}
# host N: asks for good package N until it is hosted
host() {
  local sum code
  sum=$(sha256sum "$work/upstream/v/p$1.bin" | cut -d' ' -f1)
  for _ in $(seq 600); do
    read -r code _ < <(ask "http://127.0.0.1:$up_port/good/v/p$1.bin" "$sum" "host-$1")
    [[ "$code" == 302 ]] && return 0
    sleep 0.05
  done
  echo "good package $1 was not hosted (last answer $code)" >&2
  exit 1
}
# victim N: seconds until the first request for good package N is told it is being downloaded
victim() {
  local sum code secs
  sum=$(sha256sum "$work/upstream/v/p$1.bin" | cut -d' ' -f1)
  read -r code secs < <(ask "http://127.0.0.1:$up_port/good/v/p$1.bin" "$sum" "victim-$1" --max-time 60)
  if [[ "$code" != 404 ]] || ! grep -q "package is being downloaded" "$work/body"; then
    echo "the victim's first request was answered $code: $(cat "$work/body" 2>/dev/null)" >&2
    exit 1
  fi
  echo "$secs"
}
# A checksum of the right form for fake package N of a series (never checked: no body completes).
fake_sum() { printf '%016x%048x' "$1" "$2"; }
gw_pid() { pgrep -P "$ac_pid" | head -1; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
silent_count() { cat "$work/silent-count"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
fresh_gateway() {
  rm -rf "$work/db" "$work/download" "$work/run"
  launch_gateway
  pin "$(gw_pid)"
}

# 1. The victim's first request, alone and beside silent probes; nginx alongside.
: >"$work/lat-ngx"; : >"$work/lat-base"; : >"$work/lat-probes"; : >"$work/lat-probe-answers"; : >"$work/outstanding"; : >"$work/probe-threads"
for ((r = 0; r < rounds; r++)); do
  fresh_gateway
  base=$((per_round * r))
  host "$base"  # the gateway has fetched once: the victims meet a warm process, as in the field
  for ((k = 1; k <= victims; k++)); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$ngx_port/small.bin" >>"$work/lat-ngx"
    victim $((base + k)) >>"$work/lat-base"
  done

  rm -rf "$work/probes"
  mkdir -p "$work/probes"
  before=$(silent_count)
  for ((i = 0; i < probes; i++)); do
    (ask "http://127.0.0.1:$silent_port/r$r/p$i.bin" "$(fake_sum "$r" "$i")" "silent-$i" --max-time 60 >"$work/probes/$i.tmp"
     mv "$work/probes/$i.tmp" "$work/probes/$i.done") &
  done
  # Every probe has reached the silent host before the victim asks.
  for _ in $(seq 400); do (($(silent_count) - before >= probes)) && break; sleep 0.05; done
  reached=$(($(silent_count) - before))
  ((reached >= probes)) || echo "warning: round $r: only $reached of $probes probes reached the silent host" >&2
  for ((k = 1; k <= victims; k++)); do victim $((base + victims + k)) >>"$work/lat-probes"; done
  echo $((probes - $(find "$work/probes" -name '*.done' | wc -l))) >>"$work/outstanding"
  threads "$(gw_pid)" >>"$work/probe-threads"
  wait_ok=0
  for _ in $(seq 1200); do
    (($(find "$work/probes" -name '*.done' | wc -l) >= probes)) && { wait_ok=1; break; }
    sleep 0.05
  done
  ((wait_ok)) || { echo "the requests waiting on silent probes were not all answered" >&2; exit 1; }
  cat "$work"/probes/*.done | awk '{print $2}' >>"$work/lat-probe-answers"
  stop_gateway
done

# 2. Threads at idle and with slow fetches running; an unrelated package fetched meanwhile.
fresh_gateway
pid=$(gw_pid)
sleep 1
start_threads=$(threads "$pid")
n=$((per_round * rounds))
host "$n"  # whatever starts at the first fetch has started
sleep 1
idle_threads=$(threads "$pid")
n=$((n + 1))
for ((i = 0; i < slow; i++)); do
  read -r code _ < <(ask "http://127.0.0.1:$up_port/slow/s$i.bin" "$(fake_sum 9999 "$i")" "slow-$i")
  [[ "$code" == 404 ]] || { echo "slow package $i was answered $code: $(cat "$work/body")" >&2; exit 1; }
done
for _ in $(seq 600); do (($(curl -s "http://127.0.0.1:$up_port/slow-running") >= slow)) && break; sleep 0.1; done
running=$(curl -s "http://127.0.0.1:$up_port/slow-running")
((running >= slow)) || echo "warning: only $running of $slow slow fetches are running" >&2
peak=0
for _ in $(seq 10); do
  t=$(threads "$pid")
  ((t > peak)) && peak=$t
  sleep 0.2
done
other_sum=$(sha256sum "$work/upstream/v/p$n.bin" | cut -d' ' -f1)
t0=$(now)
hosted=0
for _ in $(seq 600); do
  read -r code _ < <(ask "http://127.0.0.1:$up_port/good/v/p$n.bin" "$other_sum" other)
  [[ "$code" == 302 ]] && { hosted=1; break; }
  sleep 0.05
done
t1=$(now)
((hosted)) || { echo "the unrelated package was not hosted beside the slow fetches" >&2; exit 1; }
with_other=$(threads "$pid")
still=$(curl -s "http://127.0.0.1:$up_port/slow-running")
stop_gateway

ms() { awk '{ printf "%.1f ms", $1 * 1000 }'; }
spread() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.1f to %.1f ms", v[1] * 1000, v[NR] * 1000 }'; }
echo
echo "1. first request for a new package on a good upstream (answer: being downloaded), median of $victims a round in $rounds rounds, a fresh gateway each:"
echo "   nginx, a 4 KiB static file:          $(median <"$work/lat-ngx" | ms)"
echo "   gateway, nothing else running:       $(median <"$work/lat-base" | ms)"
echo "   gateway, $probes silent probes waiting: $(median <"$work/lat-probes" | ms)" \
  "(probes still unanswered after the last: median $(median <"$work/outstanding") of $probes; gateway threads then: median $(median <"$work/probe-threads"))"
echo "   the requests behind the silent probes were answered after $(median <"$work/lat-probe-answers" | awk '{ printf "%.2f s", $1 }') (median)"
echo "   spread: nginx $(spread "$work/lat-ngx"); alone $(spread "$work/lat-base"); beside the probes $(spread "$work/lat-probes")"
echo "2. gateway threads ($(nproc) cores seen): $start_threads after the start, $idle_threads idle after one fetch; $peak with $running slow fetches running;" \
  "$with_other after an unrelated package was hosted beside them in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f s", b - a }')" \
  "($still slow fetches still running)"
