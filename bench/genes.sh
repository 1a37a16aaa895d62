#!/usr/bin/env bash
# Gene mode against the plain scan of both strands on one genome: the genes
# Prodigal predicts on it (prodigal must be installed), GFF3 output, at one
# and at eight threads, taken in turn; median wall time over RUNS runs and
# their ratio. The nulls come from a cache of the benchmark's own, filled
# by a first run of each (the line before the table shows what that run
# took in gene mode).
#
#   bash bench/genes.sh [RUNS] [FASTA]
#
# FASTA defaults to the E. coli chromosome of ../shared/data. Builds the
# Release tree build-bench (-DQUVEL_BENCH=ON); QUVEL_SCAN names another
# quvel-scan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-11}
fasta=${2:-$root/../shared/data/ecoli_K12_MG1655.fasta}
command -v prodigal >/dev/null || { echo "genes.sh needs prodigal" >&2; exit 1; }
[ -r "$fasta" ] || { echo "cannot read $fasta" >&2; exit 1; }
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUVEL_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target quvel-scan bench_measure >/dev/null
scan=${QUVEL_SCAN:-$build/src/scan/quvel-scan}
bin=$build/bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
prodigal -q -i "$fasta" -f gff -o "$work/genes.gff"
echo "genes: $(grep -vc '^#' "$work/genes.gff")"
start=${EPOCHREALTIME/./}
"$scan" -q -m "$root/data" -j 1 --genes "$work/genes.gff" -o /dev/null "$fasta"
echo "gene mode filling the cache, -j 1: $(( (${EPOCHREALTIME/./} - start) / 1000 )) ms"
"$scan" -q -m "$root/data" -j 1 -o /dev/null "$fasta"

printf '%-8s %10s %10s %7s\n' threads genes_ms plain_ms ratio
for j in 1 8; do
  read -r wg pg cg wp pp cp < <("$bin/bench_measure" "$runs" \
    "$scan" -q -m "$root/data" -j "$j" --genes "$work/genes.gff" -o /dev/null "$fasta" -- \
    "$scan" -q -m "$root/data" -j "$j" -o /dev/null "$fasta")
  awk -v j="$j" -v a="$wg" -v b="$wp" 'BEGIN { printf "%-8s %10.1f %10.1f %6.2fx\n", j, a, b, a / b }'
done
