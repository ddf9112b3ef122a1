#!/usr/bin/env bash
# CMakePresets.json names the Makefile's builds for plain CMake and IDEs. Each configure preset must
# give the build the same cache as the configure step of its make target, so that a build made
# either way is the same build: both are configured into scratch folders and their caches compared.
# The Windows one is compared where the cross compiler and the Windows dependencies are there.
#   tests/scripts/presets_test.sh <source dir>
set -euo pipefail

src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The cache without comments and with the build folder's own path written as BIN.
cache() { grep -v -e '^#' -e '^//' -e '^$' "$1/CMakeCache.txt" | sed "s#$1#BIN#g" | sort; }

compare() {  # <preset> <make variable naming its build folder>
  local preset=$1 var=$2 made="$work/make-$1" viaPreset="$work/preset-$1" cmd
  cmd=$(make -n --no-print-directory -C "$src" "$var=$made" "$made/build.ninja")
  [[ $cmd == cmake* ]] || { echo "make printed no configure step for $preset: $cmd"; return 1; }
  (cd "$src" && eval "$cmd") >"$work/$preset-make.log" 2>&1 || { cat "$work/$preset-make.log"; return 1; }
  (cd "$src" && cmake --preset "$preset" -B "$viaPreset") >"$work/$preset-preset.log" 2>&1 ||
    { cat "$work/$preset-preset.log"; return 1; }
  if ! diff <(cache "$made") <(cache "$viaPreset"); then
    echo "preset $preset configures another build than the Makefile (< make, > preset)"
    return 1
  fi
  echo "preset $preset: the Makefile's build"
}

compare test TEST_BUILD
compare release RUN_BUILD
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && [[ -d $src/build/windows-deps ]]; then
  compare windows WIN_BUILD
else
  echo "preset windows: not compared (no cross compiler or no build/windows-deps here)"
fi
