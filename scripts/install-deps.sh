#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and nothing when all are present.
#   --extras   also the benchmark and fuzzing tools
#   --windows  also the cross toolchain, Wine and the sources the Windows build compiles itself
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-stacktrace-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev libfmt-dev
  curl openssl
)
windows=0
for arg in "$@"; do
  case "$arg" in
    --extras) packages+=(clang libclang-rt-14-dev clang-16 libclang-rt-16-dev nginx-light wrk hyperfine) ;;
    --windows)
      windows=1
      packages+=(g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev googletest dpkg-dev) ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
need_update=0

# The Windows build compiles libcurl from Debian's own source package: `apt-get source` needs a
# deb-src entry for the archive the binary packages already come from.
if [[ $windows -eq 1 ]] && ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "adding deb-src entries for the Debian archive"
  $SUDO tee /etc/apt/sources.list.d/larkspan-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 && $need_update -eq 0 ]] && exit 0

[[ ${#missing[@]} -gt 0 ]] && echo "installing: ${missing[*]}"
$SUDO apt-get update -q
[[ ${#missing[@]} -gt 0 ]] && $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
exit 0
