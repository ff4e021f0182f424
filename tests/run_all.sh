#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, then the same
# tests under AddressSanitizer+UndefinedBehaviorSanitizer, then the unit and
# integration tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

run_suite() {  # build-dir sanitizer [ctest args...]
  local dir=$1 sanitize=$2
  shift 2
  echo "=== build $dir (sanitizer: ${sanitize:-none}) ==="
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

run_suite build "" 
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan thread
