#!/usr/bin/env bash
# Whole-run benchmark of quvel against the floor (read and encode only).
#
#   bash bench/run.sh [RUNS] [SIZES_IN_LETTERS...]
#
# Builds a Release tree in build-bench, generates seeded random inputs (by
# default 2.5, 10 and 30 Mbp) and a 1,000-entry random site list (put beside
# the shipped model's other two files), and prints per input the median wall
# time of quvel and of the floor over RUNS runs (taken in turn), their
# ratio, quvel's median processor time (all its threads) and its peak
# resident memory. The E. coli chromosome is run with the shipped model
# as it is, when the shared data folder is there. Then the phase and ranking
# benchmarks run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2500000 10000000 30000000)
build=${QUVEL_BENCH_BUILD:-$root/build-bench}
work=${QUVEL_BENCH_WORK:-$build/bench-work}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUVEL_BENCH=ON -DQUVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quvel bench_floor bench_gen_input bench_measure >/dev/null
bin=$build/bench
quvel=$build/src/driver/quvel
mkdir -p "$work/model"
cp "$root/data/ldfb.zel" "$root/data/five.mat" "$work/model/"
"$bin/bench_gen_input" sites 7 1000 "$work/model/bs.list"

printf '%-24s %12s %10s %10s %7s %9s %9s %10s\n' input positions quvel_ms floor_ms ratio quvel_cpu peak_MiB bytes/pos
row() {  # name file model [command prefix, such as taskset -c 0]
  local name=$1 file=$2 model=$3
  shift 3
  local positions q_ms q_kib q_cpu f_ms f_kib f_cpu
  positions=$("$bin/bench_floor" "$file" | cut -d' ' -f1)
  # quvel and the floor in turn, so that a change of load meets both alike.
  read -r q_ms q_kib q_cpu f_ms f_kib f_cpu < <(ZEL_DATA=$model "$@" "$bin/bench_measure" "$runs" \
    "$quvel" "$file" "$work/out.rep" -- "$bin/bench_floor" "$file")
  awk -v n="$name" -v p="$positions" -v q="$q_ms" -v f="$f_ms" -v c="$q_cpu" -v k="$q_kib" 'BEGIN {
    printf "%-24s %12d %10.1f %10.1f %7.2f %9.1f %9.1f %10.2f\n", n, p, q, f, q / f, c, k / 1024, k * 1024 / p }'
}
for size in "${sizes[@]}"; do
  file=$work/random-$size.seq
  [ -f "$file" ] || "$bin/bench_gen_input" seq "$size" "$size" "$file"
  row "random $size" "$file" "$work/model"
done
# The first input again with quvel held to one processor (no helper threads).
if command -v taskset >/dev/null; then
  row "random ${sizes[0]}, 1 cpu" "$work/random-${sizes[0]}.seq" "$work/model" taskset -c 0
fi
ecoli=$root/../shared/data/ecoli_K12_MG1655.fasta
if [ -f "$ecoli" ]; then
  row "E. coli MG1655" "$ecoli" "$root/data"
fi

if [ -z "${QUVEL_BENCH_SKIP_PHASES:-}" ] && [ -x "$bin/search_bench" ]; then
  echo
  "$bin/search_bench" --benchmark_min_time=0.2
fi
