#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (the download clients the
# tests run against the server among them), and nothing when all are present.
#   --extras   also the benchmark and fuzzing tools
#   --windows  also the cross toolchain, Wine, the signing tool and the sources the Windows build
#              compiles itself
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-stacktrace-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev libfmt-dev
  curl openssl wget aria2 sqlite3
)
windows=0
for arg in "$@"; do
  case "$arg" in
    --extras) packages+=(clang libclang-rt-14-dev clang-16 libclang-rt-16-dev nginx-light wrk hyperfine faketime) ;;
    --windows)
      windows=1
      packages+=(g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev googletest dpkg-dev osslsigncode) ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
need_update=0

# The Windows build compiles libcurl from Debian's own source package: `apt-get source` needs a
# deb-src entry for each archive the binary packages already come from. The entries are derived
# from the machine's own "deb" entries (the same addresses, suites, components and keys).
if [[ $windows -eq 1 ]] && ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "adding deb-src entries beside the machine's deb entries"
  src=$(
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f "$f" ]] || continue
      # deb822 stanzas: every stanza whose types include deb, again with the type deb-src
      awk 'BEGIN { RS = "" }
           /(^|\n)Types:[^\n]*(^| )deb( |\n|$)/ {
             out = ""; n = split($0, lines, "\n")
             for (i = 1; i <= n; i++) {
               if (lines[i] ~ /^#/) continue
               if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
               out = out lines[i] "\n"
             }
             printf "%s\n", out
           }' "$f"
    done
  )
  # one-line entries: deb becomes deb-src (a missing sources.list is no error)
  lines=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' || true)
  if [[ -n "$src" ]]; then printf '%s\n' "$src" | $SUDO tee /etc/apt/sources.list.d/larkspan-deb-src.sources >/dev/null; fi
  if [[ -n "$lines" ]]; then printf '%s\n' "$lines" | $SUDO tee /etc/apt/sources.list.d/larkspan-deb-src.list >/dev/null; fi
  if [[ -z "$src" && -z "$lines" ]]; then
    echo "no deb entries to derive deb-src entries from" >&2
    exit 1
  fi
  need_update=1
fi

# The SQLite amalgamation comes through npm's client (scripts/fetch-sqlite.sh).
command -v npm >/dev/null || packages+=(npm)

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
