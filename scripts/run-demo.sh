#!/usr/bin/env bash
# Runs the gateway on the example configuration under ./run, launched by the agent-side stand-in,
# which prints the gateway's log records until Ctrl-C shuts both down.
set -euo pipefail
build="${1:-build/release}"
top="$(cd "$(dirname "$0")/.." && pwd)"
run="$top/run"
mkdir -p "$run/work" "$run/db" "$run/download" "$run/pipes" "$run/upstream"
sed "s#@RUN_DIR@#$run#g" "$top/examples/gateway_agent_plugin_cfg.json" > "$run/gateway_agent_plugin_cfg.json"
# A file for the walkthrough in README.md, served by any local web server from run/upstream.
[[ -f "$run/upstream/hello.txt" ]] || echo "hello from the upstream" > "$run/upstream/hello.txt"
echo "configuration: $run/gateway_agent_plugin_cfg.json (HTTP on 127.0.0.1:8080)"
echo "control requests: $build/agentcore send statistics --config $run/gateway_agent_plugin_cfg.json --pipe-dir $run/pipes"
cd "$run/work"
exec "$top/$build/agentcore" run --config "$run/gateway_agent_plugin_cfg.json" \
  --gateway "$top/$build/larkspan-gateway-plugin" --log-file "$run/gateway.log" --pipe-dir "$run/pipes"
