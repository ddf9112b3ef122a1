#!/usr/bin/env bash
# What the gateway costs the site's upstream link, measured on the real release gateway (launched
# by the agent-side stand-in on the example configuration) against a local upstream that counts
# the bytes it sends:
#   1. endpoints that each ask for one large package with a URL signed for them (ENDPOINTS, 20, of
#      a BIG_MIB package, 100 MiB): upstream bytes and time until every one is redirected;
#   2. PACKAGES (1,000) packages of 1 MiB hosted, the gateway stopped and its database deleted:
#      time from the restart until every package is redirected to again, and upstream bytes;
#   3. start-up with RECORDS (100,000) more records in the database: time to the first redirect.
#
#   bash scripts/bench-recovery.sh
#   BUILD=build/other ENDPOINTS=20 BIG_MIB=100 PACKAGES=1000 RECORDS=100000 bash scripts/bench-recovery.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gw_port=${GW_PORT:-18090}
up_port=${UP_PORT:-18091}
endpoints=${ENDPOINTS:-20}
big_mib=${BIG_MIB:-100}
packages=${PACKAGES:-1000}
records=${RECORDS:-100000}

source "$root/scripts/bench-gateway.sh"

# The upstream: files of its folder, whatever the query; GET /bytes answers the bytes sent so far
# and the number of package GETs.
cat >"$work/upstream.py" <<'PY'
import http.server, os, sys, threading
root, port = sys.argv[1], int(sys.argv[2])
lock, sent, gets = threading.Lock(), [0], [0]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def serve(self, body):
        path = os.path.join(root, self.path.split("?")[0].lstrip("/"))
        if self.path == "/bytes":
            with lock: text = f"{sent[0]} {gets[0]}".encode()
            self.send_response(200); self.send_header("Content-Length", str(len(text))); self.end_headers()
            self.wfile.write(text); return
        if not os.path.isfile(path):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        size = os.path.getsize(path)
        self.send_response(200); self.send_header("Content-Length", str(size)); self.end_headers()
        if not body: return
        with lock: gets[0] += 1
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                self.wfile.write(chunk)
                with lock: sent[0] += len(chunk)
    def do_GET(self): self.serve(True)
    def do_HEAD(self): self.serve(False)
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
upstream_bytes() { curl -s "http://127.0.0.1:$up_port/bytes"; echo; }

head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/upstream/big.msi"
big_sum=$(sha256sum "$work/upstream/big.msi" | cut -d' ' -f1)
mkdir -p "$work/upstream/pkg"
for ((i = 0; i < packages; i++)); do head -c $((1024 * 1024)) /dev/urandom >"$work/upstream/pkg/p$i.bin"; done
(cd "$work/upstream/pkg" && sha256sum -- *.bin) | awk '{print $2, $1}' >"$work/sums"
python3 "$work/upstream.py" "$work/upstream" "$up_port" &
up_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$up_port/bytes" >/dev/null 2>&1 && break; sleep 0.1; done

# The example's settings, this run's folders and port, a local upstream allowed; the per-client
# request rate lifted (every request of this run comes from one address).
sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" \
  -e "s#\"maxConcurrentRequests\": 100#\"maxConcurrentRequests\": 1000000000#" \
  "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"
grep -q allowLocalUpstreams "$work/cfg.json" || { echo "the example configuration does not allow local upstreams" >&2; exit 1; }

# ask URL SUM ENDPOINT: the answer's status code
ask() {
  curl -s -o /dev/null -w '%{http_code}' -H "url: $1" -H "checksumType: SHA256" -H "checksumValue: $2" \
    -H "endpointID: $3" -H "hostName: host-$3" "http://127.0.0.1:$gw_port/download/"
}
# wait_all FILE: asks for every "url sum endpoint" line of FILE until each is redirected
wait_all() {
  local pending="$1" next="$work/next"
  for _ in $(seq 6000); do
    : >"$next"
    while read -r url sum ep; do
      [[ "$(ask "$url" "$sum" "$ep")" == 302 ]] || echo "$url $sum $ep" >>"$next"
    done <"$pending"
    mv "$next" "$pending"
    [[ -s "$pending" ]] || return 0
    sleep 0.2
  done
  echo "not every package was redirected to" >&2
  exit 1
}
now() { date +%s.%N; }

launch_gateway

# 1. One large package, a signed URL per endpoint, all asked at once.
read -r b0 g0 < <(upstream_bytes)
t0=$(now)
: >"$work/big"
for ((e = 0; e < endpoints; e++)); do
  url="http://127.0.0.1:$up_port/big.msi?sig=endpoint-$e-$RANDOM$RANDOM"
  echo "$url $big_sum ep-$e" >>"$work/big"
  ask "$url" "$big_sum" "ep-$e" >/dev/null &
done
cp "$work/big" "$work/big-all"
wait_all "$work/big"
t1=$(now)
read -r b1 g1 < <(upstream_bytes)

# 2. Many small packages hosted, then the database lost.
: >"$work/small"
while read -r name sum; do echo "http://127.0.0.1:$up_port/pkg/$name $sum ep-small" >>"$work/small"; done <"$work/sums"
cp "$work/small" "$work/small-again"
wait_all "$work/small"
stop_gateway
rm -f "$work/db/gateway_db.db"
read -r b2 g2 < <(upstream_bytes)
t2=$(now)
launch_gateway
t3=$(now)
wait_all "$work/small-again"
t4=$(now)
read -r b3 g3 < <(upstream_bytes)
stop_gateway

# 3. Start-up with many more records (a third hosted, a tenth blacklisted; no files behind them).
python3 "$root/scripts/add-catalogue-records.py" "$work/db/gateway_db.db" "$records"
read -r first_url first_sum first_ep <"$work/big-all"
t5=$(now)
launch_gateway
for _ in $(seq 600); do
  [[ "$(ask "$first_url" "$first_sum" "$first_ep")" == 302 ]] && break
  sleep 0.02
done
t6=$(now)
stop_gateway

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f s", b - a }'; }
echo
echo "1. $endpoints endpoints, each with its own signed URL of one $big_mib MiB package:"
echo "   upstream: $((g1 - g0)) GETs, $(mib $((b1 - b0))) ($(awk -v b=$((b1 - b0)) -v s=$((big_mib * 1048576)) 'BEGIN { printf "%.2f", b / s }') x the package); all redirected after $(secs "$t0" "$t1")"
echo "2. $packages packages of 1 MiB, database deleted: all hosted again $(secs "$t2" "$t4") after the restart began" \
  "($(secs "$t2" "$t3") to the first answer); upstream: $((g3 - g2)) GETs, $(mib $((b3 - b2)))"
echo "3. start-up with $records more records: first redirect after $(secs "$t5" "$t6")"
