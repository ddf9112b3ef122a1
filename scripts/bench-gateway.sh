# Shared by the benchmark scripts (sourced, not run): the release gateway as shipped, launched by
# the agent-side stand-in with this run's configuration ($work/cfg.json), folders under $work and
# its HTTP port $gw_port. The sourcing script sets root and gw_port first; this file makes $work
# (with an empty $work/upstream) and, on the way out, stops the gateway and the upstream whose
# process the script keeps in $up_pid, and removes $work. LOG_RECORDS=print keeps the gateway's log records in
# $work/records.log (discarded by default, as a load test wants).

if [[ -z "${BUILD:-}" ]]; then
  make -C "$root" --no-print-directory build-run >/dev/null
fi
build=$(cd "${BUILD:-$root/build/release}" && pwd)
gateway="$build/larkspan-gateway-plugin"
agentcore="$build/agentcore"
for f in "$gateway" "$agentcore"; do
  [[ -x "$f" ]] || { echo "missing $f" >&2; exit 1; }
done
ac_pid=""
up_pid=""
work=$(mktemp -d)
mkdir -p "$work/upstream"
bench_cleanup() {
  set +e
  stop_gateway
  [[ -n "$up_pid" ]] && kill "$up_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap bench_cleanup EXIT

# Starts the gateway on $work/cfg.json and waits until it answers "/health".
launch_gateway() {
  mkdir -p "$work/run" "$work/pipes" "$work/db"  # the database: ../db of the working folder
  (cd "$work/run" && exec "$agentcore" run --config "$work/cfg.json" --gateway "$gateway" \
    --log-file "$work/run/gateway.log" --pipe-dir "$work/pipes" --log-records "${LOG_RECORDS:-discard}" >>"$work/records.log" 2>"$work/agentcore.err") &
  ac_pid=$!
  for _ in $(seq 600); do
    curl -fs "http://127.0.0.1:$gw_port/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "the gateway did not come up; agentcore said:" >&2
  cat "$work/agentcore.err" >&2
  exit 1
}

stop_gateway() {
  [[ -z "$ac_pid" ]] && return 0
  "$agentcore" send shutdown --config "$work/cfg.json" --pipe-dir "$work/pipes" >/dev/null 2>&1 || kill "$ac_pid" 2>/dev/null || true
  wait "$ac_pid" 2>/dev/null || true
  ac_pid=""
}
