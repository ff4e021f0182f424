#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/targets with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer on) against the engine's own sources, then
# runs each one for a bounded time, starting from its seeds in
# fuzz/corpus/<target>/. Fails when any target finds a crash, a leak, a
# sanitizer report, a broken invariant or a time-out.
#
#   fuzz/run_fuzzers.sh                  build and run every target
#   fuzz/run_fuzzers.sh request_head     only the named targets
#   fuzz/run_fuzzers.sh --repro TARGET FILE...   run saved inputs once
#
# Environment:
#   FUZZ_SECONDS   time per target (default 30)
#   FUZZ_JOBS      targets run at the same time (default: half the CPUs, at most 4)
#   FUZZ_BUILD_DIR build and work folder (default build-fuzz in the project)
#   CXX            the clang++ to use (default clang++)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
cxx="${CXX:-clang++}"
cpus=$(nproc 2>/dev/null || echo 2)
jobs="${FUZZ_JOBS:-$(( cpus / 2 > 4 ? 4 : (cpus / 2 < 1 ? 1 : cpus / 2) ))}"

# Every fuzz/targets/fuzz_NAME.cpp is a target, as for the replays under ctest.
all_targets=()
for source in "$root"/fuzz/targets/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  all_targets+=("${name#fuzz_}")
done

# Input size limit per target: a request head fills at most the 16 KiB
# buffer (a whole connection's requests: half of that reaches every path;
# the differential's heads stay within 2 KiB, where 65 fields still fit and
# each run is quick); an Authorization header at most the 8 KiB working
# buffer (plus the selector byte); a PROPFIND body is checked up to 64 KiB,
# but a few KiB reach every construct; an HTTP/2 session's frames need a
# few KiB for a page's requests and a flood's first frames; the rest are
# short texts.
max_len() {
  case "$1" in
    request_head) echo 16384 ;;
    request) echo 8192 ;;
    http2) echo 8192 ;;
    head_differential) echo 2048 ;;
    digest) echo 9000 ;;
    url_path) echo 4096 ;;
    xml_check) echo 4096 ;;
    pattern_match) echo 600 ;;
    pattern_differential) echo 72 ;;
    *) echo 256 ;;
  esac
}

if ! command -v "$cxx" >/dev/null; then
  echo "run_fuzzers: $cxx not found (install clang and libclang-rt-14-dev)" >&2
  exit 2
fi

flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra
       -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root/engine" -I"$root/engine/include")

headers_newer_than() {  # object file -> 0 when some engine header changed after it
  local header
  for header in "$root"/engine/*/*.h; do
    [ "$header" -nt "$1" ] && return 0
  done
  return 1
}

build_engine() {
  mkdir -p "$build/obj"
  local objects=() src obj
  for src in "$root"/engine/*/*.cpp "$root"/platform/posix/*.cpp; do
    obj="$build/obj/$(basename "${src%.cpp}").o"
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || headers_newer_than "$obj"; then
      "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    fi
    objects+=("$obj")
  done
  wait
  rm -f "$build/libqvengine_fuzz.a"
  ar rcs "$build/libqvengine_fuzz.a" "${objects[@]}"
}

build_target() {
  local name=$1
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/targets/fuzz_$name.cpp" \
    "$build/libqvengine_fuzz.a" -lpthread -ldl -o "$build/fuzz_$name"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "${1:-}" = "--repro" ]; then
  [ $# -ge 3 ] || { echo "usage: $0 --repro TARGET FILE..." >&2; exit 2; }
  target=$2
  shift 2
  build_engine
  build_target "$target"
  exec "$build/fuzz_$target" -runs=1 "$@"
fi

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [ -f "$root/fuzz/targets/fuzz_$t.cpp" ] || { echo "run_fuzzers: no target $t" >&2; exit 2; }
done

echo "=== building ${#targets[@]} fuzz targets in $build ==="
build_engine
for t in "${targets[@]}"; do build_target "$t" & done
wait
for t in "${targets[@]}"; do
  [ -x "$build/fuzz_$t" ] || { echo "run_fuzzers: build of fuzz_$t failed" >&2; exit 1; }
done

run_target() {  # name -> exit status of the fuzzer
  local name=$1 work="$build/work/$1" out="$build/artifacts/$1"
  mkdir -p "$work" "$out"
  # New inputs go to the work corpus; the committed seeds are only read.
  "$build/fuzz_$name" "$work" "$root/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len "$name")" -print_final_stats=1 \
    -artifact_prefix="$out/" >"$build/fuzz_$name.log" 2>&1
}

echo "=== running each target for ${seconds}s, $jobs at a time ==="
failed=()
running=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  names+=("$t")
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed+=("${names[0]}")
    echo "  ${names[0]}: $(grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/fuzz_${names[0]}.log" | tr '\n' ' ')"
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
    running=$((running - 1))
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
  echo "  ${names[$i]}: $(grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/fuzz_${names[$i]}.log" | tr '\n' ' ')"
done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "=== fuzz_$t FAILED; log $build/fuzz_$t.log, inputs in $build/artifacts/$t/ ===" >&2
    grep -E 'ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written' "$build/fuzz_$t.log" | head -20 >&2 || true
  done
  exit 1
fi
echo "=== all ${#targets[@]} fuzz targets ran ${seconds}s each without a finding ==="
