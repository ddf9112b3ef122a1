#!/usr/bin/env bash
# What the release gateway does when its database file fails it, one row per fault: the file
# garbage, cut to its first page, held under an exclusive lock by another program for LOCK_SECONDS
# (15) at start, its ../db folder missing at start, and the file removed while the gateway runs.
# Each case hosts two packages in a first run (stopped cleanly), then injects the fault and starts
# again; it prints what an endpoint then saw for a hosted package, how often the upstream was asked
# for it again, the statistics reply's hosted packages, the error reports the agent got, whether a
# package fetched afterwards reached the database, and whether the next start still hosts it.
#
#   bash scripts/bench-database-faults.sh
#   BUILD=build/other bash scripts/bench-database-faults.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gw_port=${GW_PORT:-18094}
up_port=${UP_PORT:-18095}
lock_seconds=${LOCK_SECONDS:-15}
LOG_RECORDS=print

source "$root/scripts/bench-gateway.sh"

# The upstream: files of its folder; GET /gets answers the number of package GETs so far.
cat >"$work/upstream.py" <<'PY'
import http.server, os, sys, threading
root, port = sys.argv[1], int(sys.argv[2])
lock, gets = threading.Lock(), {}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def serve(self, body):
        name = self.path.split("?")[0].lstrip("/")
        if name.startswith("gets/"):
            with lock: text = str(gets.get(name[5:], 0)).encode()
            self.send_response(200); self.send_header("Content-Length", str(len(text))); self.end_headers()
            self.wfile.write(text); return
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        data = open(path, "rb").read()
        self.send_response(200); self.send_header("Content-Length", str(len(data))); self.end_headers()
        if body:
            with lock: gets[name] = gets.get(name, 0) + 1
            self.wfile.write(data)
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
db="$work/db/gateway_db.db"

# launch_gateway without making the database folder first (it makes $work/db itself).
launch_without_db_folder() {
  mkdir -p "$work/run" "$work/pipes"
  (cd "$work/run" && exec "$agentcore" run --config "$work/cfg.json" --gateway "$gateway" \
    --log-file "$work/run/gateway.log" --pipe-dir "$work/pipes" --log-records print >>"$work/records.log" 2>"$work/agentcore.err") &
  ac_pid=$!
  for _ in $(seq 1200); do
    curl -fs "http://127.0.0.1:$gw_port/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "the gateway did not come up" >&2
  exit 1
}

gets() { curl -s "http://127.0.0.1:$up_port/gets/$1"; }
# ask NAME: the status of a download request for the package NAME of the upstream
ask() {
  local sum
  sum=$(sha256sum "$work/upstream/$1" | cut -d' ' -f1)
  curl -s -o /dev/null -w '%{http_code}' -H "url: http://127.0.0.1:$up_port/$1" -H "checksumType: SHA256" \
    -H "checksumValue: $sum" -H "endpointID: ep-1" -H "hostName: host-1" "http://127.0.0.1:$gw_port/download/" || echo 000
}
# until_302 NAME: asks every 0.1 s for at most 20 s; prints the seconds to the redirect, or "never"
until_302() {
  local t0 t1
  t0=$(date +%s.%N)
  for _ in $(seq 200); do
    if [[ "$(ask "$1")" == 302 ]]; then
      t1=$(date +%s.%N)
      awk -v a="$t0" -v b="$t1" 'BEGIN { printf "302 after %.1f s", b - a }'
      return 0
    fi
    sleep 0.1
  done
  echo "never 302 (last: $(ask "$1"))"
}
# Packages (checksums) the database file holds as Downloaded ("no file" when there is none).
stored() {
  python3 - "$db" <<'PY'
import os, sqlite3, sys
p = sys.argv[1]
if not os.path.exists(p): print("no file"); sys.exit()
try:
    c = sqlite3.connect(f"file:{p}?mode=ro", uri=True, timeout=10)
    print(c.execute("SELECT count(DISTINCT checksum) FROM package_details WHERE status = 'Downloaded'").fetchone()[0], "packages")
except Exception as e:
    print("unreadable:", e)
PY
}
hosted() {
  "$agentcore" send statistics --config "$work/cfg.json" --pipe-dir "$work/pipes" 2>/dev/null |
    python3 -c 'import json,sys; t=sys.stdin.read(); b=t[t.find("\n\n")+2:].strip() if "\n\n" in t else ""
try: print(len({p.get("checksum") for p in json.loads(b).get("hostedPackages", [])}), "packages hosted")
except Exception: print("no reply" if not b else "unreadable reply")' || true
}
reports_since() { tail -c +"$(($1 + 1))" "$work/records.log" | grep -c "^error report" || true; }
report_texts_since() {
  tail -c +"$(($1 + 1))" "$work/records.log" | grep "^error report" |
    python3 -c 'import json,sys
for l in sys.stdin:
    t = json.loads(l[len("error report: "):]).get("errorTrace", "")
    print("   - " + (t[:240] + ("..." if len(t) > 240 else "")))' || true
}
log_size() { stat -c %s "$work/records.log" 2>/dev/null || echo 0; }

run_case() {
  local name=$1 n=$RANDOM slug
  slug=$(echo "$1" | tr -c 'a-z' '-')
  for p in a b c; do head -c $((200000 + RANDOM)) /dev/urandom >"$work/upstream/$slug-$n-$p.bin"; done
  local a="$slug-$n-a.bin" b="$slug-$n-b.bin" c="$slug-$n-c.bin"
  stop_gateway
  rm -rf "$work/db" "$work/download"
  launch_gateway
  ask "$a" >/dev/null; ask "$b" >/dev/null
  until_302 "$a" >/dev/null; until_302 "$b" >/dev/null
  local mark seen refetched stats later after restart
  if [[ "$name" == "removed while running" ]]; then
    sleep 2
    mark=$(log_size)
    rm -f "$db"
    sleep 3
    local gone_then
    gone_then=$(stored)
    seen="$(until_302 "$a")"
    stats=$(hosted)
    ask "$c" >/dev/null; later=$(until_302 "$c")
    sleep 3
    after="file after 3 s: $gone_then; after the next change: $(stored)"
  else
    stop_gateway
    local g0
    g0=$(( $(gets "$a") + $(gets "$b") ))
    case "$name" in
      garbage) head -c 20000 /dev/urandom >"$db" ;;
      truncated) truncate -s 4096 "$db" ;;
      "missing ../db") rm -rf "$work/db" ;;
      locked)
        python3 - "$db" "$lock_seconds" <<'PY' &
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
c.execute("BEGIN EXCLUSIVE")
open(sys.argv[1] + ".held", "w").close()
time.sleep(float(sys.argv[2]))
c.execute("COMMIT")
PY
        for _ in $(seq 100); do [[ -e "$db.held" ]] && break; sleep 0.05; done
        rm -f "$db.held" ;;
    esac
    mark=$(log_size)
    local t0 t1
    t0=$(date +%s.%N)
    if [[ "$name" == "missing ../db" ]]; then launch_without_db_folder; else launch_gateway; fi
    t1=$(date +%s.%N)
    seen="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "/health after %.1f s", b - a }'), $(until_302 "$a")"
    refetched=$(( $(gets "$a") + $(gets "$b") - g0 ))
    stats=$(hosted)
    ask "$c" >/dev/null; later=$(until_302 "$c")
    stop_gateway
    after="file at stop: $(stored)"
    launch_gateway
    restart="next start, the later package: $(ask "$c")"
    seen="$seen, upstream asked again $refetched times"
    after="$after; $restart"
  fi
  wait_quiet=$(reports_since "$mark")
  printf '%s\n  endpoint: %s; statistics: %s\n  later package: %s; %s\n  error reports: %s\n' "$name" "$seen" "$stats" "$later" "$after" "$wait_quiet"
  report_texts_since "$mark"
}

IFS=, read -r -a cases <<<"${CASES:-garbage,truncated,locked,missing ../db,removed while running}"
for c in "${cases[@]}"; do run_case "$c"; done
[[ -n "${KEEP_LOG:-}" ]] && cp "$work/records.log" "$KEEP_LOG"
exit 0
