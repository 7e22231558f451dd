#!/usr/bin/env bash
# Builds the libraries that need no running simulated machine (cmake/CrossBuild.cmake
# lists them) for 32-bit big-endian PowerPC with Debian's cross compilers, and runs
# their unit and component tests under qemu-ppc. Installs what is missing first, and
# fetches libplist's and zlib's Debian sources into the build folder (they are built
# for the target there). Optimised lightly and without debug information: the build is what takes time.
# Usage: scripts/ppc-tests.sh [build-dir]   (default build-ppc/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-ppc}"
jobs="$(nproc 2>/dev/null || echo 2)"
start=$SECONDS

"$here/scripts/install-deps.sh" --ppc

mkdir -p "$build/third_party"
build="$(cd "$build" && pwd)"
# Unpacks Debian's source of package $1 into $2 unless file $3 is there already.
fetch_source() {
  local package="$1" folder="$2" marker="$3" fetch
  [ -f "$folder/$marker" ] && return 0
  echo "ppc-tests: fetching $package's source" >&2
  fetch="$(mktemp -d "$build/third_party/fetch.XXXXXX")"
  (cd "$fetch" && apt-get source -qq "$package" >/dev/null)
  rm -rf "$folder"
  mv "$(find "$fetch" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)" "$folder"
  rm -rf "$fetch"
}
plist="$build/third_party/libplist"
zlib="$build/third_party/zlib"
fetch_source libplist "$plist" src/plist.c
fetch_source zlib "$zlib" adler32.c

flags="-O1 -g0"
cmake_args=(-S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags"
            "-DMIROVANE_PLIST_SOURCE=$plist" "-DMIROVANE_ZLIB_SOURCE=$zlib")
# The toolchain is chosen when the folder is first configured.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake_args+=(--toolchain "$here/cmake/powerpc-linux-gnu.cmake")
elif ! grep -q '^CMAKE_TOOLCHAIN_FILE:.*powerpc-linux-gnu.cmake$' "$build/CMakeCache.txt"; then
  echo "ppc-tests: $build holds a build for another target; give another folder" >&2
  exit 1
fi
cmake "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest -L 'unit|component' --output-on-failure -j "$jobs" --timeout 600
echo "ppc-tests: done in $((SECONDS - start)) s" >&2
