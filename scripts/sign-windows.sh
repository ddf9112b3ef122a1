#!/usr/bin/env bash
# Signs Windows executables (Authenticode, SHA-256) in place with osslsigncode, when a certificate
# and its key are configured; otherwise says so and changes nothing.
#   GATEWAY_SIGN_CERT      the certificate chain (PEM or DER; a PKCS#12 file instead: GATEWAY_SIGN_PKCS12)
#   GATEWAY_SIGN_KEY       its private key (PEM or DER)
#   GATEWAY_SIGN_PASSFILE  a file holding the key's or the PKCS#12 file's password, if it has one
#   GATEWAY_SIGN_TIMESTAMP the URL of an RFC 3161 time-stamping service (optional; without one the
#                          signature is valid only while the certificate is)
# No key or certificate is ever kept in the tree.
#   scripts/sign-windows.sh <file.exe>...
set -euo pipefail

[[ $# -gt 0 ]] || { echo "usage: $0 <file.exe>..." >&2; exit 2; }
cert=${GATEWAY_SIGN_CERT:-}
key=${GATEWAY_SIGN_KEY:-}
pkcs12=${GATEWAY_SIGN_PKCS12:-}
if [[ -z "$pkcs12" && ( -z "$cert" || -z "$key" ) ]]; then
  echo "not signed: set GATEWAY_SIGN_CERT and GATEWAY_SIGN_KEY (or GATEWAY_SIGN_PKCS12) to sign"
  exit 0
fi
command -v osslsigncode >/dev/null || { echo "osslsigncode is missing: run scripts/install-deps.sh --windows" >&2; exit 1; }

args=(sign -h sha256 -n "Larkspan Gateway")
if [[ -n "$pkcs12" ]]; then
  args+=(-pkcs12 "$pkcs12")
else
  args+=(-certs "$cert" -key "$key")
fi
# The password is read from its file, never put on a command line other processes can see.
[[ -n "${GATEWAY_SIGN_PASSFILE:-}" ]] && args+=(-readpass "$GATEWAY_SIGN_PASSFILE")
[[ -n "${GATEWAY_SIGN_TIMESTAMP:-}" ]] && args+=(-ts "$GATEWAY_SIGN_TIMESTAMP")

for exe in "$@"; do
  signed="$exe.signed"
  rm -f "$signed"
  osslsigncode "${args[@]}" -in "$exe" -out "$signed" >/dev/null
  mv -f "$signed" "$exe"
  echo "signed $exe"
done
