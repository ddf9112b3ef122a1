#!/usr/bin/env bash
# The long soak: the real gateway (Release build) under a few hundred endpoints, a misbehaving
# upstream, control requests and a restart every two minutes or so, for SECONDS (default 1800),
# then the report. The same seed gives the same packages, faults and choices.
#   bash scripts/soak.sh [build folder] [seconds] [seed]
set -euo pipefail
build="${1:-build/release}"
seconds="${2:-1800}"
seed="${3:-1}"
top="$(cd "$(dirname "$0")/.." && pwd)"
restarts=$(( seconds / 120 > 2 ? seconds / 120 : 2 ))
log="$top/$build/soak-$(date +%Y%m%d-%H%M%S).log"
echo "soak log: $log"
"$top/$build/soak" --gateway "$top/$build/larkspan-gateway-plugin" --seconds "$seconds" --seed "$seed" \
  --endpoints 300 --packages 300 --restarts "$restarts" 2>&1 | grep --line-buffered -v '^{PluginPath' | tee "$log"
exit "${PIPESTATUS[0]}"
