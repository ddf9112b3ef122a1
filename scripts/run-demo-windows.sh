#!/usr/bin/env bash
# The Windows pair under Wine: agentcore.exe serves the logging and error-report pipes and launches
# larkspan-gateway-plugin.exe on the example configuration under ./run-windows, printing the
# gateway's log records until Ctrl-C shuts both down. Linux programs (an upstream, curl) reach the
# gateway on 127.0.0.1 as they reach the Linux build.
set -euo pipefail
build="${1:-build/windows}"
top="$(cd "$(dirname "$0")/.." && pwd)"
run="$top/run-windows"
mkdir -p "$run/work" "$run/db" "$run/download" "$run/upstream"
# Wine sees this machine's root as drive Z:; forward slashes are fine for Windows programs.
sed "s#@RUN_DIR@#Z:$run#g" "$top/examples/gateway_agent_plugin_cfg.json" > "$run/gateway_agent_plugin_cfg.json"
[[ -f "$run/upstream/hello.txt" ]] || echo "hello from the upstream" > "$run/upstream/hello.txt"
"$top/$build/wine-run.sh" --init
echo "configuration: $run/gateway_agent_plugin_cfg.json (HTTP on 127.0.0.1:8080)"
echo "control requests: $build/wine-run.sh $build/agentcore.exe send statistics" \
  "--config Z:$run/gateway_agent_plugin_cfg.json --state Z:$run/agentcore.state"
cd "$run/work"
exec "$top/$build/wine-run.sh" "$top/$build/agentcore.exe" run --config "Z:$run/gateway_agent_plugin_cfg.json" \
  --gateway "Z:$top/$build/larkspan-gateway-plugin.exe" --log-file "Z:$run/gateway.log" --state "Z:$run/agentcore.state"
