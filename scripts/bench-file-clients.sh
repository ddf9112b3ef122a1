#!/usr/bin/env bash
# Real download clients against "/file/" of the release gateway as shipped (launched by the
# agent-side stand-in on the example configuration): a SIZE_MIB (1,024) MiB file fetched by
# aria2c in four segments, and by curl cut off after CUT_SECONDS (2) at RATE (200M) bytes a second
# and resumed with curl -C -; the time each took, and the bytes the statistics request reports for
# each endpoint against what it needed.
#
#   bash scripts/install-deps.sh     # curl and aria2c
#   bash scripts/bench-file-clients.sh
#   SIZE_MIB=256 bash scripts/bench-file-clients.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gw_port=${GW_PORT:-18096}
size_mib=${SIZE_MIB:-1024}
cut_seconds=${CUT_SECONDS:-2}
rate=${RATE:-200M}

source "$root/scripts/bench-gateway.sh"
# The per-client request rate lifted: every request of this run comes from one address.
sed -e "s#@RUN_DIR@#$work#g" -e "s#\"port\": 8080#\"port\": $gw_port#" \
  -e "s#\"maxConcurrentRequests\": 100#\"maxConcurrentRequests\": 1000000000#" \
  "$root/examples/gateway_agent_plugin_cfg.json" >"$work/cfg.json"
# A hosted package: in the folder of its own checksum (the start-up's recovery adopts it; any other
# file there would be removed).
head -c $((size_mib << 20)) /dev/urandom >"$work/big.bin"
file="$work/download/SHA256/$(sha256sum "$work/big.bin" | cut -d' ' -f1)/big.bin"
mkdir -p "$(dirname "$file")" "$work/out"
mv "$work/big.bin" "$file"
size=$((size_mib << 20))
launch_gateway
url="http://127.0.0.1:$gw_port/file$file"
now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc; }

t0=$(now)
aria2c -q -x4 -s4 --header="endpointID: ep-aria2c" -d "$work/out" -o aria2c.bin "$url"
t1=$(now)
cmp -s "$work/out/aria2c.bin" "$file" || echo "aria2c's copy differs" >&2

curl -s --limit-rate "$rate" -m "$cut_seconds" -H "endpointID: ep-curl" -o "$work/out/curl.bin" "$url" || true
have=$(stat -c %s "$work/out/curl.bin")
t2=$(now)
curl -s -C - -H "endpointID: ep-curl" -o "$work/out/curl.bin" "$url"
t3=$(now)
cmp -s "$work/out/curl.bin" "$file" || echo "curl's resumed copy differs" >&2

sleep 1  # the statistics writer's batch
stats=$("$agentcore" send statistics --config "$work/cfg.json" --pipe-dir "$work/pipes")
counted() { grep -o "$1[^}]*totalBytesServed[^0-9]*[0-9]*" <<<"$stats" | grep -o '[0-9]*$' | tail -1; }
a=$(counted ep-aria2c)
c=$(counted ep-curl)
ratio() { echo "scale=4; $1 / $2" | bc; }
echo "aria2c -x4 -s4, ${size_mib} MiB: $(secs "$t0" "$t1") s; counted $a bytes ($(ratio "$a" "$size") x the file)"
echo "curl cut after $have bytes, then curl -C -: the rest in $(secs "$t2" "$t3") s; counted $c bytes ($(ratio "$c" "$size") x the file)"
stop_gateway
