#!/usr/bin/env bash
# The shipped Windows program carries no line tables but names the file that holds them beside it
# (.debug); with that file an address inside one of its functions is named down to source file and
# line, as the recipe for a crash address in docs/windows.md does.
#   tests/scripts/crash_address_test.sh <larkspan-gateway-plugin.exe>
set -euo pipefail

exe=$1
tool=x86_64-w64-mingw32
fail() { echo "FAILED: $*" >&2; exit 1; }

[[ -s "$exe.debug" ]] || fail "no $exe.debug"
sections=$($tool-objdump -h "$exe")
grep -q "\.gnu_debuglink" <<<"$sections" || fail "the program does not name its debug file"
if grep -q "\.debug_line" <<<"$sections"; then fail "the program still carries its line tables"; fi

# The symbol table stays in the program (stack traces in the log name functions).
start=$($tool-nm -C "$exe" | awk '!found && / T service::GatewayServer::Process\(/ {print $1; found = 1}')
[[ -n "$start" ]] || fail "service::GatewayServer::Process is not in the symbol table"
inside=$(printf '0x%x' $((0x$start + 0x20)))
named=$($tool-addr2line -f -C -e "$exe.debug" "$inside")
grep -q "^service::GatewayServer::Process(" <<<"$named" || fail "named as: $named"
grep -q "src/service/request_loop.cpp:[0-9]" <<<"$named" || fail "no source line: $named"
echo "ok: $inside is $(tr '\n' ' ' <<<"$named")"
