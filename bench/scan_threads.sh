#!/usr/bin/env bash
# quvel-scan on one genome, both strands, at several thread counts, taken in
# turn: the median wall time of each count over RUNS runs and its speed-up
# over one thread. The outputs of every count must be the same (but for the
# GFF3 line that shows the command line).
#
#   bash bench/scan_threads.sh [RUNS] [FASTA] [THREADS...]
#
# FASTA defaults to the E. coli chromosome of ../shared/data; the model is
# the shipped one (data/). quvel-scan is taken from QUVEL_SCAN (default:
# build/src/scan/quvel-scan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-15}
fasta=${2:-$root/../shared/data/ecoli_K12_MG1655.fasta}
shift $(( $# > 2 ? 2 : $# ))
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 2 4 8)
scan=${QUVEL_SCAN:-$root/build/src/scan/quvel-scan}
[ -x "$scan" ] || { echo "no $scan: build first" >&2; exit 1; }
[ -r "$fasta" ] || { echo "cannot read $fasta" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for j in "${threads[@]}"; do
  "$scan" -q -m "$root/data" -j "$j" "$fasta" | grep -v '^#!command-line' >"$work/out.$j"
  cmp -s "$work/out.${threads[0]}" "$work/out.$j" || { echo "output differs at -j $j" >&2; exit 1; }
done

for ((r = 0; r < runs; ++r)); do
  for j in "${threads[@]}"; do
    # The shell's own clock (microseconds): a `date` process on each side
    # of the run would add about 2 ms to every time.
    start=${EPOCHREALTIME/./}
    "$scan" -q -m "$root/data" -j "$j" "$fasta" >/dev/null
    echo $(( ${EPOCHREALTIME/./} - start )) >>"$work/times.$j"
  done
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
base=$(median "$work/times.${threads[0]}")
printf '%-8s %12s %9s\n' threads "median ms" speed-up
for j in "${threads[@]}"; do
  m=$(median "$work/times.$j")
  awk -v j="$j" -v m="$m" -v b="$base" 'BEGIN { printf "%-8s %12.1f %8.2fx\n", j, m / 1000, b / m }'
done
