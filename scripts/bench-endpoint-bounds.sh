#!/usr/bin/env bash
# What hostile endpoints cost the release gateway (launched by the agent-side stand-in on the
# example configuration, log records kept): the growth of its database, memory (RSS) and log
#   1. for FAILING (250) requests whose "url" header is 400 kB long, and as many whose URL is just
#      under the 8 KiB limit, all to an upstream that answers 404;
#   2. the memory for PATHS (400) requests with 1 MB request targets;
# and 3. a second endpoint's reply time ("/health" from 127.0.0.2, median of 21 on new
#   connections) while one host (127.0.0.1) holds IDLE (1,100) idle keep-alive connections, with
#   the descriptor limit the machine gives and with one of 1,024 (hard and soft).
#
#   bash scripts/bench-endpoint-bounds.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gw_port=${GW_PORT:-18190}
up_port=${UP_PORT:-18191}
failing=${FAILING:-250}
paths=${PATHS:-400}
idle=${IDLE:-1100}

export LOG_RECORDS=print
source "$root/scripts/bench-gateway.sh"

python3 -m http.server "$up_port" --bind 127.0.0.1 --directory "$work/upstream" >/dev/null 2>&1 &
up_pid=$!
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$up_port/" && break; sleep 0.1; done

# The example's settings, this run's folders and port; failures come at once (one attempt, no
# pause) and the request rate is lifted (every request of this run comes from one address).
sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" \
  -e "s#\"maxConcurrentRequests\": 100#\"maxConcurrentRequests\": 1000000000#" \
  -e "s#\"downloadRetry\": 3#\"downloadRetry\": 1#" -e "s#\"downloadRetryDelayInSeconds\": 20#\"downloadRetryDelayInSeconds\": 0#" \
  -e "s#\"dBSyncTimeInSeconds\": [0-9]*#\"dBSyncTimeInSeconds\": 1#" \
  "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"

cat >"$work/client.py" <<'PY'
import socket, statistics, sys, time
port = int(sys.argv[2])

def exchange(text, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(text)
    out = b""
    while chunk := s.recv(65536):
        out += chunk
    s.close()
    return out

def health(s):
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk: return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        body += s.recv(4096)
    return head.split(b" ")[1].decode()

mode = sys.argv[1]
if mode == "failing":
    n, length = int(sys.argv[3]), int(sys.argv[4])
    codes = {}
    for i in range(n):
        url = f"http://127.0.0.1:{sys.argv[5]}/missing/{i}-" + "u" * length
        url = url[:length] if len(url) > length else url
        req = (f"GET /download/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nurl: {url}\r\nchecksumType: SHA256\r\n"
               f"checksumValue: {i:064x}\r\nendpointID: ep-{i}\r\nhostName: pc-{i}\r\n\r\n").encode()
        code = exchange(req).split(b" ")[1].decode()
        codes[code] = codes.get(code, 0) + 1
    print(" ".join(f"{k}x{v}" for k, v in sorted(codes.items())))
elif mode == "paths":
    n = int(sys.argv[3])
    codes = {}
    for i in range(n):
        req = (f"GET /download/{i}/" + "p" * 1000000 + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").encode()
        code = exchange(req).split(b" ")[1].decode()
        codes[code] = codes.get(code, 0) + 1
    print(" ".join(f"{k}x{v}" for k, v in sorted(codes.items())))
elif mode == "idle":
    n = int(sys.argv[3])
    held, codes = [], {}
    for i in range(n):
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        code = health(s) or "closed"
        codes[code] = codes.get(code, 0) + 1
        held.append(s)
    times = []
    for i in range(21):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        start = time.perf_counter()
        s.connect(("127.0.0.1", port))
        code = health(s)
        times.append((time.perf_counter() - start) * 1000)
        s.close()
        if code != "200": print("second endpoint got", code); sys.exit(1)
    # How many of the host's connections the gateway still holds.
    alive = 0
    for s in held:
        s.setblocking(False)
        try:
            alive += 0 if s.recv(1, socket.MSG_PEEK) == b"" else 1
        except BlockingIOError:
            alive += 1
    print(f"host replies {' '.join(f'{k}x{v}' for k, v in sorted(codes.items()))}; held open {alive}; "
          f"second endpoint median {statistics.median(times):.2f} ms, max {max(times):.2f} ms")
PY

gw_pid() { pgrep -P "$ac_pid" -f larkspan-gateway-plugin | head -1; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$(gw_pid)/status"; }
db_bytes() { stat -c %s "$work/db/gateway_db.db" 2>/dev/null || echo 0; }
log_bytes() { stat -c %s "$work/records.log" 2>/dev/null || echo 0; }
mib() { awk -v b="$1" 'BEGIN {printf "%+.1f MiB", b / 1048576}'; }

launch_gateway
sleep 2
for length in 400000 8000; do
  db0=$(db_bytes) rss0=$(rss_kib) log0=$(log_bytes)
  codes=$(python3 "$work/client.py" failing "$gw_port" "$failing" "$length" "$up_port")
  sleep 4  # the failed fetches end and a sync writes their records
  echo "$failing failing requests, ${length}-byte URLs ($codes): database $(mib $(($(db_bytes) - db0))), memory $(mib $((($(rss_kib) - rss0) * 1024))), log $(mib $(($(log_bytes) - log0)))"
done
rss0=$(rss_kib)
codes=$(python3 "$work/client.py" paths "$gw_port" "$paths")
echo "$paths requests with 1 MB paths ($codes): memory $(mib $((($(rss_kib) - rss0) * 1024)))"
echo "$idle idle connections, descriptor limit $(awk '/Max open files/ {print $4 "/" $5}' "/proc/$(gw_pid)/limits"): $(python3 "$work/client.py" idle "$gw_port" "$idle")"
stop_gateway

# The same with a descriptor limit of 1,024: the agent-side stand-in, and the gateway it starts,
# run under it.
real_agentcore=$agentcore
agentcore="$work/agentcore-1024"
printf '#!/bin/sh\nexec prlimit --nofile=1024:1024 -- %s "$@"\n' "$real_agentcore" >"$agentcore"
chmod +x "$agentcore"
launch_gateway
sleep 1
echo "$idle idle connections, descriptor limit $(awk '/Max open files/ {print $4 "/" $5}' "/proc/$(gw_pid)/limits"): $(python3 "$work/client.py" idle "$gw_port" "$idle")"
agentcore=$real_agentcore
stop_gateway
