#!/usr/bin/env bash
# What fp_per_10kb costs a whole-genome run of quvel-scan (both strands,
# default settings): the median wall time of the run, the median time of
# measuring its null alone (bench/significance_null.cpp, the same code and
# thread count), and the null as a share of the rest of the run.
#   bash bench/significance.sh [GENOME.fa] [RUNS] [THREADS...]
# GENOME defaults to the E. coli chromosome in ../shared/data.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
genome=${1:-$root/../shared/data/ecoli_K12_MG1655.fasta}
runs=${2:-15}
shift $(( $# < 2 ? $# : 2 ))
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 4)
build=${QUVEL_BUILD:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" -j4 --target quvel-scan quvel_scan >/dev/null
libs=()
for room in scan search sequence model records; do libs+=("$build/src/$room/libquvel_$room.a"); done
${CXX:-g++} -std=c++20 -O2 -ffp-contract=off -I"$root/src" "$root/bench/significance_null.cpp" \
  "${libs[@]}" -lz -pthread -o "$work/significance_null"

median_run() {  # threads
  local times=()
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s.%N)
    "$build/src/scan/quvel-scan" --quiet -m "$root/data" -j "$1" -o /dev/null "$genome"
    e=$(date +%s.%N)
    times+=("$(echo "$e - $s" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

echo "genome: $(basename "$genome"), $runs runs each, medians"
printf '%-8s %-10s %-10s %-10s\n' threads run_s null_s null/rest
for t in "${threads[@]}"; do
  run=$(median_run "$t")
  null=$("$work/significance_null" "$root/data" "$genome" "$t" "$runs")
  share=$(echo "scale=3; $null / ($run - $null)" | bc)
  printf '%-8s %-10s %-10s %-10s\n' "$t" "$run" "$null" "$share"
done
