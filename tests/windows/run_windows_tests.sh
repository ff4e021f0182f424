#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with MinGW-w64 and runs the
# tests under Wine, on loopback only.
#
#   tests/windows/run_windows_tests.sh            build and test
#   tests/windows/run_windows_tests.sh --install  first install the Debian
#                                                 packages (root, apt-get)
#
# Build folders: build-win (the program as shipped, main CMakeLists) and
# build-wintest (the program, engine_host.exe and layer_tests.exe, with the
# Wine prefix the tests run in).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
TOOLCHAIN="$ROOT/cmake/mingw-w64-i686.cmake"

install_packages() {
    # wine32 must be there before the prefix is made, or 32-bit programs
    # cannot load kernel32.dll.
    dpkg --add-architecture i386
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y g++-mingw-w64-i686 wine wine64 wine32:i386 curl ninja-build cmake
}

if [[ "${1:-}" == "--install" ]]; then
    install_packages
fi

missing=()
command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=("g++-mingw-w64-i686")
command -v wine >/dev/null || missing+=("wine wine64 wine32:i386")
command -v ninja >/dev/null || missing+=("ninja-build")
command -v curl >/dev/null || missing+=("curl")
if ((${#missing[@]})); then
    echo "missing: ${missing[*]}; run $0 --install (as root)" >&2
    exit 1
fi

jobs="$(nproc 2>/dev/null || echo 2)"

echo "== the program as shipped (build-win)"
cmake -S "$ROOT" -B "$ROOT/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$ROOT/build-win" -j "$jobs"

echo "== the Windows tests (build-wintest)"
cmake -S "$ROOT/tests/windows" -B "$ROOT/build-wintest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" >/dev/null
cmake --build "$ROOT/build-wintest" -j "$jobs"

export WINEPREFIX="$ROOT/build-wintest/wineprefix"
export WINEDEBUG=-all
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "== creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
fi

status=0
ctest --test-dir "$ROOT/build-wintest" --output-on-failure || status=$?
# The tests stop what they started; wait for the prefix's server to go.
timeout 30 wineserver -w >/dev/null 2>&1 || true
exit "$status"
