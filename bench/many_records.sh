#!/usr/bin/env bash
# quvel-scan on many small records against one record of the same letters:
# 1,000 records of 1 kb (each of its own G+C content) and one record of
# 1 Mbp, both strands, GFF3, at one and at eight threads, taken in turn; and
# a record of 5 kb against the floor (read and code only) on the same file.
# The nulls come from a cache of the benchmark's own, filled by one run of
# each input before the timed ones (the first line shows that run, the
# cost a null cache saves); every figure is a median over RUNS runs.
#
#   bash bench/many_records.sh [RUNS]
#
# Builds the Release tree build-bench (-DQUVEL_BENCH=ON) for quvel-scan, the
# input generator and the timer; QUVEL_SCAN names another quvel-scan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-11}
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUVEL_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target quvel-scan bench_floor bench_gen_contigs bench_measure >/dev/null
scan=${QUVEL_SCAN:-$build/src/scan/quvel-scan}
bin=$build/bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
"$bin/bench_gen_contigs" 1 1000 1000 1000 "$work/many.fa" 2>/dev/null
"$bin/bench_gen_contigs" 2 1 1000000 1000000 "$work/one.fa" 2>/dev/null
"$bin/bench_gen_contigs" 3 1 5000 5000 "$work/five_kb.fa" 2>/dev/null

run() { "$scan" -q -m "$root/data" -o /dev/null "$@"; }
start=${EPOCHREALTIME/./}
run -j 1 "$work/many.fa"
cold=$(( ${EPOCHREALTIME/./} - start ))
run -j 1 "$work/one.fa"
run -j 1 "$work/five_kb.fa"
echo "filling the cache: 1,000 records of 1 kb at -j 1 took $(( cold / 1000 )) ms"

printf '%-28s %10s %10s %7s %10s\n' case many_ms one_ms ratio peak_KiB
for j in 1 8; do
  read -r wm pm cm wo po co < <("$bin/bench_measure" "$runs" "$scan" -q -m "$root/data" -j "$j" \
    -o /dev/null "$work/many.fa" -- "$scan" -q -m "$root/data" -j "$j" -o /dev/null "$work/one.fa")
  awk -v j="$j" -v a="$wm" -v b="$wo" -v p="$pm" \
    'BEGIN { printf "%-28s %10.1f %10.1f %6.2fx %10d\n", "1,000 x 1 kb vs 1 Mbp, -j " j, a, b, a / b, p }'
done
read -r ws ps cs wf pf cf < <("$bin/bench_measure" "$runs" "$scan" -q -m "$root/data" -j 1 \
  -o /dev/null "$work/five_kb.fa" -- "$bin/bench_floor" "$work/five_kb.fa")
awk -v a="$ws" -v b="$wf" -v p="$ps" \
  'BEGIN { printf "%-28s %10.2f %10.2f %6.2fx %10d\n", "5 kb vs the floor, -j 1", a, b, a / b, p }'
