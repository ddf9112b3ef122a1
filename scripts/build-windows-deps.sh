#!/usr/bin/env bash
# Builds, once, the libraries the Windows build links that Debian does not ship for mingw-w64:
# libcurl (from Debian's curl source package) and GoogleTest (from Debian's googletest sources).
# Everything lands in one cache folder; a stamp records what it was built from, so a later run with
# the same inputs does nothing. (The SQLite amalgamation both builds compile: scripts/fetch-sqlite.sh.)
#   scripts/build-windows-deps.sh <cache dir>    (default build/windows-deps)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="$(mkdir -p "${1:-$ROOT/build/windows-deps}" && cd "${1:-$ROOT/build/windows-deps}" && pwd)"
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
JOBS="${JOBS:-2}"

bash "$ROOT/scripts/install-deps.sh" --windows

curl_version="$(apt-cache showsrc curl | sed -n 's/^Version: //p' | sort -V | tail -1)"
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
stamp_text="$(printf '%s\n' "curl $curl_version" "googletest $gtest_version" \
  "$(sha256sum "$0" "$TOOLCHAIN" | cut -d' ' -f1)")"
if [[ -f "$CACHE/stamp" && "$(cat "$CACHE/stamp")" == "$stamp_text" ]]; then
  exit 0
fi
echo "== building the Windows dependencies into $CACHE"
rm -rf "$CACHE/src" "$CACHE/work" "$CACHE/prefix" "$CACHE/stamp"
mkdir -p "$CACHE/src" "$CACHE/work" "$CACHE/prefix/include" "$CACHE/prefix/lib"
PREFIX="$CACHE/prefix"

# --- libcurl: Debian's source package (apt checks it against the signed archive index), with
# Debian's patches applied, built for HTTP(S) only over Schannel and zlib.
(cd "$CACHE/src" && apt-get source -q curl >/dev/null 2>"$CACHE/src/apt-source.log") || {
  cat "$CACHE/src/apt-source.log" >&2
  exit 1
}
curl_src="$(find "$CACHE/src" -maxdepth 1 -type d -name 'curl-*' | head -1)"
cmake -S "$curl_src" -B "$CACHE/work/curl" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_FTP=ON \
  -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_TFTP=ON \
  -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_SMTP=ON \
  -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON \
  >"$CACHE/work/curl-configure.log"
cmake --build "$CACHE/work/curl" -j "$JOBS" >"$CACHE/work/curl-build.log"
cmake --install "$CACHE/work/curl" >/dev/null

# --- GoogleTest from the sources Debian ships.
cmake -S /usr/src/googletest -B "$CACHE/work/googletest" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF >"$CACHE/work/googletest-configure.log"
cmake --build "$CACHE/work/googletest" -j "$JOBS" >"$CACHE/work/googletest-build.log"
cmake --install "$CACHE/work/googletest" >/dev/null

# --- Header-only libraries from the Linux side, reached through their own folders only (never
# /usr/include itself, whose glibc headers must not shadow mingw's).
mkdir -p "$PREFIX/hostinclude"
for d in boost nlohmann fmt; do ln -sfn "/usr/include/$d" "$PREFIX/hostinclude/$d"; done

rm -rf "$CACHE/work"
printf '%s\n' "$stamp_text" >"$CACHE/stamp"
echo "== Windows dependencies ready"
