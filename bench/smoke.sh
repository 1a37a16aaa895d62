#!/usr/bin/env bash
# A short run of the benchmarks for CI: they build and run on small inputs.
# No timing is checked here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
QUVEL_BENCH_SKIP_PHASES=1 bash "$root/bench/run.sh" 1 250000
build=${QUVEL_BENCH_BUILD:-$root/build-bench}
cmake --build "$build" -j"$(nproc)" --target search_bench >/dev/null
"$build/bench/search_bench" --benchmark_min_time=0.001
