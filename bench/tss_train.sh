#!/usr/bin/env bash
# Training from a map of starts: the wall time of quvel-train train --tss on
# one half of a genome's map, against the goal of 60 s with 8 threads.
#
#   bench/tss_train.sh MAP.bed GENOME.fa [THREADS [HALF [RUNS]]]
#
# Builds quvel-train (Release) in build-bench (QUVEL_BENCH_BUILD), trains
# RUNS times (3) into a scratch folder, and prints each run's wall time and
# peak memory, then the fastest run against the goal. The models of all runs
# must be the same, byte for byte.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
map=${1:?usage: tss_train.sh MAP.bed GENOME.fa [THREADS [HALF [RUNS]]]}
genome=${2:?usage: tss_train.sh MAP.bed GENOME.fa [THREADS [HALF [RUNS]]]}
threads=${3:-8}
half=${4:-first}
runs=${5:-3}
goal=60
build=${QUVEL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target quvel-train >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
best=
for run in $(seq 1 "$runs"); do
  /usr/bin/time -f "%e %M" -o "$work/time" "$build/src/train/quvel-train" train --tss "$map" \
    --genome "$genome" --half "$half" --threads "$threads" --out "$work/model$run" >"$work/log" 2>&1
  read -r seconds kb <"$work/time"
  echo "run $run: $seconds s, $((kb / 1024)) MB peak"
  if [ -z "$best" ] || awk "BEGIN{exit !($seconds < $best)}"; then best=$seconds; fi
  for f in ldfb.zel five.mat bs.list; do cmp "$work/model1/$f" "$work/model$run/$f"; done
done
grep -E '^(map|windows|boxes found):' "$work/log"
verdict=$(awk "BEGIN{print ($best <= $goal) ? \"within\" : \"over\"}")
echo "fastest: $best s with $threads threads, half $half ($verdict the goal of $goal s)"
