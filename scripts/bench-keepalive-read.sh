#!/usr/bin/env bash
# What the keep-alive read saves: the release gateway as shipped (launched by the agent-side
# stand-in on the example configuration, log level INFO) side by side with the same gateway built
# with the library's own read (-DGATEWAY_LIBRARY_READ), in alternating rounds on "/health" over
# keep-alive connections: requests per second and the receive calls the gateway makes per request
# (counted by perf on the receive system call for the length of the run).
#
#   bash scripts/bench-keepalive-read.sh   # DURATION=5s ROUNDS=3 CONNS="1 64" to change the runs
#   ANCHOR=build/release-libread           # the build with the library's read (made when missing)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dur=${DURATION:-5s}
rounds=${ROUNDS:-3}
conn_list=${CONNS:-"1 64"}
gw_port=${GW_PORT:-18090}
anchor=${ANCHOR:-$root/build/release-libread}

if [[ ! -x "$anchor/larkspan-gateway-plugin" ]]; then
  cmake -S "$root" -B "$anchor" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_TESTS=OFF \
    -DCMAKE_CXX_FLAGS=-DGATEWAY_LIBRARY_READ >/dev/null
  cmake --build "$anchor" --target larkspan-gateway-plugin agentcore >/dev/null
fi

source "$root/scripts/bench-gateway.sh"
shipped_gateway=$gateway
shipped_agentcore=$agentcore
mkdir -p "$work/download"
sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" \
  -e "s#\"maxConcurrentRequests\": 100#\"maxConcurrentRequests\": 1000000000#" \
  "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"

# One run on a build: prints "requests/s receive-calls-per-request".
run() {
  gateway=$1/larkspan-gateway-plugin
  agentcore=$1/agentcore
  launch_gateway
  local pid
  pid=$(pgrep -n -f "^$gateway" || pgrep -n larkspan-gatew)
  local out calls reqs
  out=$(perf stat -x, -e 'syscalls:sys_enter_recvfrom,syscalls:sys_enter_read' -p "$pid" -- \
    wrk -t1 -c"$2" -d"$dur" "http://127.0.0.1:$gw_port/health" 2>"$work/perf.txt")
  reqs=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local total
  total=$(awk '/Requests\/sec/ {next} /requests in/ {print $1}' <<<"$out")
  calls=$(awk -F, '{s += $1} END {print s}' "$work/perf.txt")
  stop_gateway
  awk -v r="$reqs" -v c="$calls" -v t="$total" 'BEGIN {printf "%.0f %.2f\n", r, c / t}'
}

printf '%-12s %-14s %12s %14s\n' connections build requests/s receives/req
for c in $conn_list; do
  for _ in $(seq "$rounds"); do
    read -r a_rps a_calls < <(run "$anchor" "$c")
    read -r s_rps s_calls < <(run "$(dirname "$shipped_gateway")" "$c")
    printf '%-12s %-14s %12s %14s\n' "$c" "library read" "$a_rps" "$a_calls" "$c" "drained read" "$s_rps" "$s_calls"
  done
done
gateway=$shipped_gateway
agentcore=$shipped_agentcore
