#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and nothing when all are present.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-stacktrace-dev
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libssl-dev zlib1g-dev libfmt-dev
  curl openssl
)
# Extra packages for benchmarks and fuzzing only: scripts/install-deps.sh --extras
if [[ "${1:-}" == "--extras" ]]; then
  packages+=(clang libclang-rt-14-dev clang-16 libclang-rt-16-dev nginx-light wrk hyperfine)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
