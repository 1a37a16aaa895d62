#!/usr/bin/env bash
# A short run of the benchmarks for CI: they build and run on small inputs.
# No timing is checked here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
QUVEL_BENCH_SKIP_PHASES=1 bash "$root/bench/run.sh" 1 250000
build=${QUVEL_BENCH_BUILD:-$root/build-bench}
cmake --build "$build" -j"$(nproc)" --target search_bench >/dev/null
"$build/bench/search_bench" --benchmark_min_time=0.001

# Both programs must run under valgrind, whose callgrind counts the
# instructions of bench/callgrind.sh: no kernel may use an instruction (or
# an encoding of one) that valgrind cannot run.
if command -v valgrind >/dev/null; then
  bash "$root/bench/callgrind.sh" 250000
  cmake --build "$build" -j"$(nproc)" --target quvel-scan >/dev/null
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  "$build/bench/bench_gen_input" seq 3000 11 "$work/in.seq"
  { echo '>smoke'; tail -n +2 "$work/in.seq"; } >"$work/in.fa"
  valgrind -q --tool=callgrind --callgrind-out-file=/dev/null \
    "$build/src/scan/quvel-scan" -q -m "$root/data" -j 1 -o "$work/out.gff" "$work/in.fa"
  "$build/src/scan/quvel-scan" -q -m "$root/data" -j 1 -o "$work/native.gff" "$work/in.fa"
  # The same predictions (the command line, with the file names, aside).
  cmp <(grep -v '^#!command-line' "$work/out.gff") <(grep -v '^#!command-line' "$work/native.gff")
fi
