#!/usr/bin/env bash
# The catalogue at scale, on the real gateway launched by the agent-side stand-in on the example
# configuration (a sync every 10 s): 50 packages really hosted, plus RECORDS more records in the
# database (a third hosted, a tenth blacklisted, no files behind them). For each record count and
# each build of BUILDS, side by side in one run:
#   start-up:   time from the launch to the first redirect, resident memory 12 s later (past the first sync);
#   idle:       CPU time and bytes written to disk by the gateway in IDLE_SECONDS (60) without a
#               request;
#   50 hits:    one request for each hosted package, then the bytes written in the next 15 s (the
#               sync that carries the new serve counts);
#   statistics: time of one statistics request, and the reply's size.
#
# AGENT names the agent-side stand-in to use with every build (default: each build's own; an older
# one may refuse a statistics reply of a million records).
#
#   bash scripts/bench-catalogue.sh
#   BUILDS="/tmp/old/build/release build/release" AGENT=build/release/agentcore bash scripts/bench-catalogue.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gw_port=${GW_PORT:-18095}
up_port=${UP_PORT:-18096}
records=${RECORDS:-100000 1000000}
idle=${IDLE_SECONDS:-60}
builds=${BUILDS:-$root/build/release}
BUILD=${BUILD:-${builds%% *}}

source "$root/scripts/bench-gateway.sh"

use_build() {
  build=$(cd "$1" && pwd)
  gateway="$build/larkspan-gateway-plugin"
  agentcore=${AGENT:+$(realpath "$AGENT")}
  agentcore=${agentcore:-$build/agentcore}
}

# The upstream: the files of $work/upstream.
(cd "$work/upstream" && exec python3 -m http.server --bind 127.0.0.1 "$up_port" >/dev/null 2>&1) &
up_pid=$!
for i in $(seq 50); do head -c 65536 /dev/urandom >"$work/upstream/p$i.bin"; done
(cd "$work/upstream" && sha256sum -- *.bin) | awk -v p="$up_port" '{print "http://127.0.0.1:" p "/" $2, $1}' >"$work/packages"
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$up_port/" >/dev/null 2>&1 && break; sleep 0.1; done

sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" \
  -e "s#\"maxConcurrentRequests\": 100#\"maxConcurrentRequests\": 1000000000#" \
  "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"

ask() {
  curl -s -o /dev/null -w '%{http_code}' -H "url: $1" -H "checksumType: SHA256" -H "checksumValue: $2" \
    -H "endpointID: ep-bench" -H "hostName: host-bench" "http://127.0.0.1:$gw_port/download/"
}
# Asks for every package until each is redirected to.
host_all() {
  while read -r url sum; do
    for _ in $(seq 600); do
      [[ "$(ask "$url" "$sum")" == 302 ]] && break
      sleep 0.05
    done
  done <"$work/packages"
}
now() { date +%s.%N; }
gateway_pid() { pgrep -P "$ac_pid" -f larkspan-gateway-plugin | head -1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
written() { awk '/^write_bytes/ {print $2}' "/proc/$1/io"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# The database with the 50 packages hosted, made once by the first build.
use_build "${builds%% *}"
launch_gateway
host_all
stop_gateway
cp "$work/db/gateway_db.db" "$work/base.db"

results="$work/results"
: >"$results"
for n in $records; do
  cp "$work/base.db" "$work/db-$n.db"
  python3 "$root/scripts/add-catalogue-records.py" "$work/db-$n.db" "$n"
  for b in $builds; do
    use_build "$b"
    cp "$work/db-$n.db" "$work/db/gateway_db.db"
    read -r url sum <"$work/packages"
    t0=$(now)
    launch_gateway
    for _ in $(seq 6000); do
      [[ "$(ask "$url" "$sum")" == 302 ]] && break
      sleep 0.01
    done
    t1=$(now)
    pid=$(gateway_pid)
    # Past the first sync (10 s), which writes what the start changed.
    sleep 12
    rss=$(rss_kib "$pid")
    c0=$(cpu_ticks "$pid") w0=$(written "$pid")
    sleep "$idle"
    c1=$(cpu_ticks "$pid") w1=$(written "$pid")
    host_all
    w2=$(written "$pid")
    sleep 15
    w3=$(written "$pid")
    t2=$(now)
    reply=-1
    if "$agentcore" send statistics --config "$work/cfg.json" --pipe-dir "$work/pipes" >"$work/stats.out"; then
      # The body follows the first empty line; agentcore ends it with a line break.
      head_bytes=$(grep -b -m1 '^$' "$work/stats.out" | cut -d: -f1)
      reply=$(($(stat -c %s "$work/stats.out") - head_bytes - 2))
    fi
    t3=$(now)
    stop_gateway
    awk -v b="$b" -v n="$n" -v t0="$t0" -v t1="$t1" -v rss="$rss" -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" \
      -v idle="$idle" -v w="$((w1 - w0))" -v wh="$((w3 - w2))" -v t2="$t2" -v t3="$t3" -v reply="$reply" 'BEGIN {
        printf "%-34s %8d records: first redirect %6.2f s, RSS %7.1f MiB (%4.0f B/record); idle: %5.2f %% of a core, %8.1f MiB written/min; after 50 hits: %8.1f KiB written; statistics %6.2f s, reply %6.1f MiB\n",
          b, n, t1 - t0, rss / 1024, rss * 1024 / n, 100 * c / hz / idle, w / 1048576 * 60 / idle, wh / 1024, t3 - t2, reply / 1048576
      }' | tee -a "$results"
  done
done
echo
cat "$results"
