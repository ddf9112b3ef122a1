#!/usr/bin/env bash
# scripts/sign-windows.sh: without a configured certificate it leaves the file as it is; with one
# (a throwaway self-signed certificate made here) the file carries a signature osslsigncode
# verifies against that certificate.
#   tests/scripts/sign_windows_test.sh <file.exe>
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cp "$exe" "$work/program.exe"
out=$(env -u GATEWAY_SIGN_CERT -u GATEWAY_SIGN_KEY -u GATEWAY_SIGN_PKCS12 bash "$root/scripts/sign-windows.sh" "$work/program.exe")
[[ "$out" == "not signed: "* ]] || fail "without a certificate: $out"
cmp -s "$exe" "$work/program.exe" || fail "the file changed without a certificate"
if osslsigncode verify -in "$work/program.exe" >/dev/null 2>&1; then fail "an unsigned file verifies"; fi

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Larkspan test signing" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
out=$(GATEWAY_SIGN_CERT="$work/cert.pem" GATEWAY_SIGN_KEY="$work/key.pem" bash "$root/scripts/sign-windows.sh" "$work/program.exe")
[[ "$out" == "signed $work/program.exe" ]] || fail "with a certificate: $out"
verified=$(osslsigncode verify -CAfile "$work/cert.pem" -in "$work/program.exe" 2>&1) || fail "verify: $verified"
grep -q "Signature verification: ok" <<<"$verified" || fail "verify: $verified"
grep -q "CN=Larkspan test signing" <<<"$verified" || fail "not our certificate: $verified"
size=$(stat -c %s "$exe")
[[ $(stat -c %s "$work/program.exe") -gt $size ]] || fail "no signature added"
echo "ok"
