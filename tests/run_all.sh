#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, then the same
# tests under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then the fuzz targets for a bounded time and the Windows
# build under Wine. The last two need clang's libFuzzer and MinGW-w64 with
# Wine (tests/install_test_tools.sh installs them); without them they are
# reported as skipped.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

configure_suite() {  # build-dir sanitizer
  # Tests on whatever the folder's cache held before (the quick start's
  # program-only build turns them off); tests/check_quick_start.py holds
  # this against the README's quick start.
  cmake -S . -B "$1" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=ON \
    -DQV_SANITIZE="$2" -DQV_WERROR=ON >/dev/null
}

run_suite() {  # build-dir sanitizer [ctest args...]
  local dir=$1 sanitize=$2
  shift 2
  echo "=== build $dir (sanitizer: ${sanitize:-none}) ==="
  configure_suite "$dir" "$sanitize"
  cmake --build "$dir" -j "$jobs"
  # A build folder without any test is a failure, not a pass with none.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

# Sourced (as the quick-start check does), the script only defines the steps.
[[ "${BASH_SOURCE[0]}" == "$0" ]] || return 0

run_suite build ""
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan thread

if command -v clang++ >/dev/null; then
  echo "=== fuzz targets (${FUZZ_SECONDS:-30} s each) ==="
  bash fuzz/run_fuzzers.sh
else
  echo "=== fuzz targets: skipped (no clang++) ==="
fi

if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  echo "=== Windows build under Wine ==="
  bash tests/windows/run_windows_tests.sh
else
  echo "=== Windows build: skipped (no MinGW-w64 or Wine) ==="
fi
