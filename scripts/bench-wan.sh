#!/usr/bin/env bash
# Large packages over a slow, unreliable link, measured on the real release gateway (launched by
# the agent-side stand-in on the example configuration, its default settings) against a local
# upstream whose sending rate is held for all its connections together, with curl beside it as
# the anchor (what a download client of the same machine gets from the same upstream):
#   1. one SIZE_MIB package (1 GiB) at RATE_MIB MiB/s (8): time, upstream bytes;
#   2. the same with every transfer cut after CUT_MIB (128) MiB: time, upstream bytes against the
#      package's size (curl run again with -C - until the file is whole, as a user resumes);
#   3. CAP_KIB (2,048) KiB/s set by a reload, then FETCHES (4) fetches of CAP_MIB (32) MiB at once
#      from an unlimited upstream (64 s at the cap): their bytes over the time until all are hosted,
#      against the cap.
#
#   bash scripts/bench-wan.sh
#   SIZE_MIB=256 CUT_MIB=32 CAP_MIB=8 bash scripts/bench-wan.sh     # a shorter run
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gw_port=${GW_PORT:-18094}
up_port=${UP_PORT:-18095}
size_mib=${SIZE_MIB:-1024}
rate_mib=${RATE_MIB:-8}
cut_mib=${CUT_MIB:-128}
cap_kib=${CAP_KIB:-2048}
fetches=${FETCHES:-4}
cap_mib=${CAP_MIB:-32}

LOG_RECORDS=print
source "$root/scripts/bench-gateway.sh"

# The upstream: the files of its folder with ETag, Last-Modified and byte ranges (If-Range kept);
# GET /set?rate=<bytes/s>&cut=<bytes> holds every connection together to that rate (0: none) and
# closes each transfer after that many body bytes (0: never); GET /bytes answers the body bytes
# sent so far.
cat >"$work/upstream.py" <<'PY'
import http.server, os, sys, threading, time, urllib.parse
root, port = sys.argv[1], int(sys.argv[2])
lock, sent, conf = threading.Lock(), [0], {"rate": 0, "cut": 0}
nxt = [0.0]
def take(n):
    with lock:
        rate = conf["rate"]
        if rate <= 0: return
        now = time.monotonic()
        nxt[0] = max(nxt[0], now) + n / rate
        until = nxt[0]
    time.sleep(max(0.0, until - time.monotonic()))
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def small(self, code, text=b"", extra=()):
        self.send_response(code)
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(text))); self.end_headers(); self.wfile.write(text)
    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        if u.path == "/bytes":
            with lock: return self.small(200, str(sent[0]).encode())
        if u.path == "/set":
            q = urllib.parse.parse_qs(u.query)
            with lock:
                conf["rate"] = int(q.get("rate", ["0"])[0]); conf["cut"] = int(q.get("cut", ["0"])[0])
            return self.small(200)
        path = os.path.join(root, u.path.lstrip("/"))
        if not os.path.isfile(path): return self.small(404)
        st = os.stat(path)
        size, etag = st.st_size, '"%x-%x"' % (st.st_mtime_ns, st.st_size)
        first, code = 0, 200
        rng, cond = self.headers.get("Range", ""), self.headers.get("If-Range")
        if rng.startswith("bytes=") and rng.endswith("-") and (cond is None or cond == etag):
            first = int(rng[6:-1])
            if first >= size: return self.small(416, extra=[("Content-Range", "bytes */%d" % size)])
            code = 206
        self.send_response(code)
        self.send_header("ETag", etag); self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(size - first))
        if code == 206: self.send_header("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))
        self.end_headers()
        with lock: cut = conf["cut"]
        done = 0
        with open(path, "rb") as f:
            f.seek(first)
            while chunk := f.read(64 * 1024):
                if cut and done + len(chunk) > cut: chunk = chunk[:cut - done]
                take(len(chunk))
                self.wfile.write(chunk)
                done += len(chunk)
                with lock: sent[0] += len(chunk)
                if cut and done >= cut:
                    self.close_connection = True
                    return
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
upstream_bytes() { curl -s "http://127.0.0.1:$up_port/bytes"; }
set_upstream() { curl -fs -o /dev/null "http://127.0.0.1:$up_port/set?rate=$1&cut=$2"; }

head -c $((size_mib << 20)) /dev/urandom >"$work/upstream/whole.bin"
head -c $((size_mib << 20)) /dev/urandom >"$work/upstream/cut.bin"
for ((i = 0; i < fetches; i++)); do head -c $((cap_mib << 20)) /dev/urandom >"$work/upstream/cap$i.bin"; done
python3 "$work/upstream.py" "$work/upstream" "$up_port" 2>"$work/upstream.err" &
up_pid=$!
for _ in $(seq 100); do upstream_bytes >/dev/null 2>&1 && break; sleep 0.1; done

sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" \
  "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"
grep -q allowLocalUpstreams "$work/cfg.json" || { echo "the example configuration does not allow local upstreams" >&2; exit 1; }

ask() {
  curl -s -o /dev/null -w '%{http_code}' -H "url: http://127.0.0.1:$up_port/$1" -H "checksumType: SHA256" \
    -H "checksumValue: $2" -H "endpointID: ep-bench" -H "hostName: bench" "http://127.0.0.1:$gw_port/download/"
}
# fetch NAME: asks for the package until it is redirected to; prints the seconds it took
fetch() {
  local name=$1 sum t0
  sum=$(sha256sum "$work/upstream/$name" | cut -d' ' -f1)
  t0=$(date +%s.%N)
  ask "$name" "$sum" >/dev/null
  until [[ "$(ask "$name" "$sum")" == 302 ]]; do sleep 0.5; done
  echo "$(date +%s.%N) - $t0" | bc
}
# anchor NAME [resume]: curl's own fetch of the same file (with resume: curl -C - run again until
# the file is whole); prints the seconds it took
anchor() {
  local name=$1 t0
  rm -f "$work/anchor.bin"
  t0=$(date +%s.%N)
  if [[ "${2:-}" == resume ]]; then
    for _ in $(seq 1000); do curl -s -C - -o "$work/anchor.bin" "http://127.0.0.1:$up_port/$name" && break; done
  else
    curl -s -o "$work/anchor.bin" "http://127.0.0.1:$up_port/$name"
  fi
  echo "$(date +%s.%N) - $t0" | bc
  cmp -s "$work/anchor.bin" "$work/upstream/$name" || echo "curl's copy of $name differs" >&2
  rm -f "$work/anchor.bin"
}
size=$((size_mib << 20))
ratio() { echo "scale=3; $1 / $2" | bc; }

launch_gateway
rate=$((rate_mib << 20))

# 1. A whole package at the link's rate.
set_upstream "$rate" 0
b0=$(upstream_bytes); t_gw=$(fetch whole.bin); b1=$(upstream_bytes)
t_curl=$(anchor whole.bin)
echo "1. ${size_mib} MiB at ${rate_mib} MiB/s: gateway hosted it in ${t_gw} s, upstream sent $(ratio $((b1 - b0)) $size) x the package; curl ${t_curl} s"

# 2. The same, every transfer cut.
set_upstream "$rate" $((cut_mib << 20))
b0=$(upstream_bytes); t_gw=$(fetch cut.bin); b1=$(upstream_bytes)
c0=$(upstream_bytes); t_curl=$(anchor cut.bin resume); c1=$(upstream_bytes)
echo "2. cut every ${cut_mib} MiB: gateway hosted it in ${t_gw} s, upstream sent $(ratio $((b1 - b0)) $size) x the package (goal <= 1.05); curl ${t_curl} s, $(ratio $((c1 - c0)) $size) x"
resumes=$(grep -o 'fetched [^ ]*cut.bin[^,]*, average [^,]*, resumed [0-9]* times' "$work/records.log" | tail -1 || true)
[[ -n "$resumes" ]] && echo "   gateway log: $resumes"

# 3. A cap set by a reload while fetches run from an unlimited upstream.
set_upstream 0 0
for ((i = 0; i < fetches; i++)); do
  sum=$(sha256sum "$work/upstream/cap$i.bin" | cut -d' ' -f1)
  echo "cap$i.bin $sum" >>"$work/cap"
done
sed -i "s#\"allowLocalUpstreams\": true#\"allowLocalUpstreams\": true, \"maxDownloadRateInKBps\": $cap_kib#" "$work/cfg.json"
# The cap goes in first so every byte of the fetches is under it; a reload applies it to fetches
# already running all the same (the test suite checks that).
"$agentcore" send reload --config "$work/cfg.json" --pipe-dir "$work/pipes" >/dev/null
sleep 2
# Every fetch runs under the cap from its first byte to its last: the bytes of all of them over
# the time until the last is hosted is the rate the cap let through (the upstream's own count runs
# ahead of what the gateway took by what the connections' buffers hold, a few MiB).
t0=$(date +%s.%N); b0=$(upstream_bytes)
while read -r name sum; do ask "$name" "$sum" >/dev/null; done <"$work/cap"
while read -r name sum; do until [[ "$(ask "$name" "$sum")" == 302 ]]; do sleep 0.2; done; done <"$work/cap"
t1=$(date +%s.%N); b1=$(upstream_bytes)
took=$(echo "$t1 - $t0" | bc)
got=$(echo "scale=1; $fetches * $cap_mib * 1024 / $took" | bc)
echo "3. cap ${cap_kib} KiB/s, ${fetches} fetches of ${cap_mib} MiB: all hosted in ${took} s, ${got} KiB/s ($(ratio "$got" "$cap_kib") x the cap); upstream sent $(ratio $((b1 - b0)) $((fetches * cap_mib << 20))) x their bytes"
stop_gateway
