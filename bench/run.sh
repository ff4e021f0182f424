#!/usr/bin/env bash
# Benchmarks qorvextestingserver against nginx, lighttpd and Python's
# http.server on loopback: builds a release binary in its own folder, then
# runs bench/bench.py, which prints the table and writes
# bench/results/latest.md. Every run stops by itself.
#
# Needs wrk, nginx (Debian nginx-light), lighttpd, python3, cmake and ninja:
#   apt-get install -y wrk nginx-light lighttpd
# The system-call, 2-core and slow-client rows also need strace, ab, taskset
# and slowhttptest (apt-get install -y strace apache2-utils slowhttptest);
# without them those rows are left out.
# Environment: BENCH_SECONDS, BENCH_ROUNDS, BENCH_WRK_THREADS, BENCH_SERVERS,
# BENCH_KEEP (see bench/bench.py), BENCH_BUILD_DIR (default build-bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"

missing=()
for tool in wrk nginx lighttpd python3 cmake; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: missing ${missing[*]}; install with: apt-get install -y wrk nginx-light lighttpd cmake ninja-build python3" >&2
  exit 2
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# The engine host is measured beside the launcher in the keep-alive rows.
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_ENGINE_HOST=ON >/dev/null
cmake --build "$build" --target qorvextestingserver engine_host

# The whole run is bounded: servers, fixture and load runs end with it.
exec timeout --signal=TERM --kill-after=30 3600 \
  python3 "$root/bench/bench.py" --binary "$build/qorvextestingserver" \
  --engine-host "$build/engine_host" \
  --results "$root/bench/results/latest.md"
