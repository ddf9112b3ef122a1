#!/usr/bin/env bash
# What housekeeping costs the release gateway (launched by the agent-side stand-in on the example
# configuration), against a local upstream:
#   1. one package asked for under RECORDS (16,000) signed URLs, each URL a record of its own
#      naming the one file, all last asked for 60 days ago: the time of the purge request, and of
#      a statistics request sent 0.2 s after it;
#   2. a download left in progress by a run that was killed, then the gateway started again with
#      its clock set back two days (libfaketime, on the gateway and its stand-in only): whether the
#      download is taken up again (the upstream asked for the package again) within 20 seconds.
#
#   bash scripts/bench-housekeeping.sh
#   BUILD=build/other RECORDS=16000 bash scripts/bench-housekeeping.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gw_port=${GW_PORT:-18190}
up_port=${UP_PORT:-18191}
records=${RECORDS:-16000}
faketime_lib=$(find /usr/lib -name 'libfaketime.so.1' 2>/dev/null | head -n1)
[[ -n "$faketime_lib" ]] || { echo "libfaketime is missing (Debian package faketime)" >&2; exit 1; }

source "$root/scripts/bench-gateway.sh"

# The upstream: files of its folder, whatever the query; "/slow/..." sends 16 KiB a second. GET
# /gets/<name> answers how often a body of that file was asked for.
cat >"$work/upstream.py" <<'PY'
import http.server, os, sys, threading, time
root, port = sys.argv[1], int(sys.argv[2])
lock, gets = threading.Lock(), {}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def serve(self, body):
        path = self.path.split("?")[0]
        if path.startswith("/gets/"):
            with lock: text = str(gets.get(path[len("/gets/"):], 0)).encode()
            self.send_response(200); self.send_header("Content-Length", str(len(text))); self.end_headers()
            self.wfile.write(text); return
        slow = path.startswith("/slow/")
        name = os.path.basename(path)
        file = os.path.join(root, name)
        if not os.path.isfile(file):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        size = os.path.getsize(file)
        self.send_response(200); self.send_header("Content-Length", str(size)); self.end_headers()
        if not body: return
        with lock: gets[name] = gets.get(name, 0) + 1
        try:
            with open(file, "rb") as f:
                while chunk := f.read(16384 if slow else 1 << 20):
                    self.wfile.write(chunk)
                    if slow: time.sleep(1)
        except (BrokenPipeError, ConnectionResetError):
            pass
    def do_GET(self): self.serve(True)
    def do_HEAD(self): self.serve(False)
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
python3 "$work/upstream.py" "$work/upstream" "$up_port" &
up_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$up_port/gets/x" >/dev/null 2>&1 && break; sleep 0.1; done

sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" \
  -e "s#\"maxConcurrentRequests\": 100#\"maxConcurrentRequests\": 1000000000#" \
  -e "s#\"dBSyncTimeInSeconds\": 10#\"dBSyncTimeInSeconds\": 1#" \
  "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"
send() { "$agentcore" send "$1" --config "$work/cfg.json" --pipe-dir "$work/pipes"; }
ask() {
  curl -s -o /dev/null -w '%{http_code}' -H "url: $1" -H "checksumType: SHA256" -H "checksumValue: $2" \
    -H "endpointID: ep-1" -H "hostName: host-1" "http://127.0.0.1:$gw_port/download/"
}
db="$work/db/gateway_db.db"
now_ms() { date +%s%3N; }
query() { python3 -c 'import sqlite3, sys; print("\n".join("|".join(map(str, r)) for r in sqlite3.connect(sys.argv[1]).execute(sys.argv[2])))' "$db" "$1" 2>/dev/null || true; }

# ---- 1. a purge of many records of one content, and a statistics request meanwhile ----
head -c $((256 * 1024)) /dev/urandom >"$work/upstream/signed.msi"
sum=$(sha256sum "$work/upstream/signed.msi" | cut -d' ' -f1)
url="http://127.0.0.1:$up_port/signed.msi?Expires=1767225600&Signature=0"
launch_gateway
for _ in $(seq 600); do [[ $(ask "$url" "$sum") == 302 ]] && break; sleep 0.05; done
stop_gateway
python3 - "$db" "$sum" "$records" <<'PY'
import sqlite3, sys, datetime
db, sum_, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
con = sqlite3.connect(db)
cols = [r[1] for r in con.execute("PRAGMA table_info(package_details)")]
row = dict(zip(cols, con.execute("SELECT * FROM package_details WHERE checksum = ? AND status = 'Downloaded'", (sum_,)).fetchone()))
old = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=60)).strftime("%Y-%m-%d %H:%M:%S+00:00")
con.execute("UPDATE package_details SET last_accessed_time_stamp_utc = ? WHERE checksum = ?", (old, sum_))
base = row["file_location"].split("?")[0]
def rows():
    for i in range(1, n):
        r = dict(row)
        r["file_location"] = f"{base}?Expires=1767225600&Signature={i * 7919}"
        r["requested_url"] = row["requested_url"].split("?")[0] + f"?Expires=1767225600&Signature={i * 7919}"
        r["last_accessed_time_stamp_utc"] = old
        yield tuple(r[c] for c in cols)
con.executemany(f"INSERT INTO package_details ({','.join(cols)}) VALUES ({','.join('?' * len(cols))})", rows())
con.commit()
PY
launch_gateway
start=$(now_ms)
(send purge >"$work/purge.out" 2>&1; echo $(($(now_ms) - start)) >"$work/purge.ms") &
purge_pid=$!
sleep 0.2
stats_start=$(now_ms)
if timeout 120 "$agentcore" send statistics --config "$work/cfg.json" --pipe-dir "$work/pipes" >"$work/stats.out" 2>&1; then
  stats="answered after $(($(now_ms) - stats_start)) ms"
else
  stats="no answer within 120 s"
fi
wait "$purge_pid" || true
file_left=$(find "$work/download" -type f -name 'signed.msi' | wc -l)
echo "purge of $records records of one content: $(grep -q DONE "$work/purge.out" && echo "DONE after $(cat "$work/purge.ms") ms" || echo "no DONE") (file left: $file_left);" \
  "statistics sent 0.2 s after it: $stats"
stop_gateway

# ---- 2. a download left in progress, the clock then set back two days ----
head -c $((1024 * 1024)) /dev/urandom >"$work/upstream/stuck.msi"
stuck_sum=$(sha256sum "$work/upstream/stuck.msi" | cut -d' ' -f1)
stuck_url="http://127.0.0.1:$up_port/slow/stuck.msi"
launch_gateway
ask "$stuck_url" "$stuck_sum" >/dev/null
# Its record, in progress, reaches the database with the next sync; then the run dies.
for _ in $(seq 200); do
  [[ $(query "SELECT count(*) FROM package_details WHERE checksum = '$stuck_sum' AND status = 'Downloading'") == 1 ]] && break
  sleep 0.1
done
gw_pid=$(pgrep -P "$ac_pid" -f larkspan-gateway-plugin | head -n1)
kill -9 "$gw_pid"
kill "$ac_pid" 2>/dev/null || true
wait "$ac_pid" 2>/dev/null || true
ac_pid=""
before=$(curl -s "http://127.0.0.1:$up_port/gets/stuck.msi")
LD_PRELOAD="$faketime_lib" FAKETIME="-2d" FAKETIME_DONT_FAKE_MONOTONIC=1 launch_gateway
resumed="not taken up within 20 s"
for _ in $(seq 200); do
  if (($(curl -s "http://127.0.0.1:$up_port/gets/stuck.msi") > before)); then resumed="taken up again"; break; fi
  sleep 0.1
done
# What an endpoint asking for it then sees, and whether that request starts a fetch.
answer=$(curl -s -w ' %{http_code}' -H "url: $stuck_url" -H "checksumType: SHA256" -H "checksumValue: $stuck_sum" \
  -H "endpointID: ep-1" -H "hostName: host-1" "http://127.0.0.1:$gw_port/download/" | tr -d "\n")
asked=$(curl -s "http://127.0.0.1:$up_port/gets/stuck.msi")
sleep 3
fetched=$(($(curl -s "http://127.0.0.1:$up_port/gets/stuck.msi") > asked))
echo "download left in progress, clock set back 2 days: $resumed; an endpoint then got: $answer" \
  "($([[ $fetched == 1 || $resumed == "taken up again" ]] && echo "being fetched" || echo "and no fetch started"))"
