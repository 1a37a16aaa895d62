#!/usr/bin/env bash
# The workflow against a plain parallel loop (xargs -P) of quvel-scan over the
# same genomes, on the same processors, both writing GFF3 and TSV per genome.
#
# usage: bash bench/workflow_bench.sh [RUNS] [COUNT MIN_LETTERS MAX_LETTERS]
#   (default: 3 runs of 200 genomes of 0.5-5 Mbp)
# QUVEL_BENCH_CORES (default 6): processors (taskset) and parallel jobs.
# QUVEL_SCAN: the program (default build/src/scan/quvel-scan).
# QUVEL_BENCH_DATA: the folder of the shared E. coli genomes (default
#   ../shared/data beside the repository).
#
# Genomes are generated (seeded) in a temporary folder, from pieces of the
# shared E. coli genomes when they are there. Prints the median wall time of
# each way and its ratio to the loop, and the load average before and after;
# the outputs of every way are compared with the loop's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
count=${2:-200}
low=${3:-500000}
high=${4:-5000000}
cores=${QUVEL_BENCH_CORES:-6}
scan=$(realpath "${QUVEL_SCAN:-$root/build/src/scan/quvel-scan}")
python=/usr/bin/python3
cpus=0-$((cores - 1))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sources=()
data=${QUVEL_BENCH_DATA:-$root/../shared/data}
for f in "$data/ecoli_K12_MG1655.fasta" "$data/ecoli_K12_U18997.fasta"; do
  [ -f "$f" ] && sources+=("$f")
done
mkdir "$work/genomes"
"$python" "$root/bench/workflow_genomes.py" "$work/genomes" "$count" "$low" "$high" "${sources[@]}"
echo "genomes: $count, $(du -sh "$work/genomes" | cut -f1) on disk, $cores processors ($cpus)," \
  "${#sources[@]} source genomes"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cat "$work/genomes"/* >/dev/null  # into the page cache

now() { date +%s.%N; }

run_loop() {
  rm -rf "$work/loop" && mkdir "$work/loop"
  local f name
  for f in "$work/genomes"/*; do
    name=$(basename "$f"); name=${name%%.*}
    echo "--model $root/data --format gff3 --output $work/loop/$name.gff3 $f"
    echo "--model $root/data --format tsv --output $work/loop/$name.tsv $f"
  done >"$work/loop.args"
  local start; start=$(now)
  # quvel-scan's line of figures on standard error is kept out of the output
  taskset -c "$cpus" xargs -P "$cores" -L 1 "$scan" <"$work/loop.args" 2>"$work/loop.err"
  echo "$(now) - $start" | bc
}

# run_workflow NAME CONFIG...: a fresh run folder each time.
run_workflow() {
  local dir=$work/$1; shift
  rm -rf "$dir" && mkdir "$dir"
  local start; start=$(now)
  (cd "$dir" && taskset -c "$cpus" snakemake -s "$root/workflow/Snakefile" --cores "$cores" \
     --config genomes="$work/genomes" quvel_scan="$scan" "$@" >"$dir.log" 2>&1) || { tail -20 "$dir.log"; exit 1; }
  echo "$(now) - $start" | bc
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A times
ways=(loop batched per_genome)
for ((i = 0; i < runs; i++)); do
  times[loop]+="$(run_loop) "
  times[batched]+="$(run_workflow batched) "
  times[per_genome]+="$(run_workflow per_genome batch_letters=0) "
done

# Same outputs: the loop's TSV and GFF3 (less the lines on how it was called).
for way in batched per_genome; do
  for f in "$work/loop"/*.tsv; do
    name=$(basename "$f" .tsv)
    cmp -s "$f" "$work/$way/results/$name/$name.tsv" || { echo "$way: $name.tsv differs from the loop's"; exit 1; }
    cmp -s <(grep -v '^#!' "$work/loop/$name.gff3") <(grep -v '^#!' "$work/$way/results/$name/$name.gff3") \
      || { echo "$way: $name.gff3 differs from the loop's"; exit 1; }
  done
done

jobs=$(grep -c '^rule scan_' "$work/batched.log" || true)
summary_start=$(now)
(cd "$work/batched" && "$python" "$root/workflow/scripts/summary.py" --genomes results/.batches/genomes.json \
   --table "$work/s.tsv" --svg "$work/s.svg" --png "$work/s.png" --multiqc "$work/s_mqc.tsv")
summary_time=$(echo "$(now) - $summary_start" | bc)
rerun_start=$(now)
(cd "$work/batched" && snakemake -s "$root/workflow/Snakefile" --cores "$cores" \
   --config genomes="$work/genomes" quvel_scan="$scan" >/dev/null 2>&1)
rerun_time=$(echo "$(now) - $rerun_start" | bc)

loop_median=$(echo "${times[loop]}" | tr ' ' '\n' | grep . | median)
printf '%-12s %8s %8s %10s   %s\n' way "median s" ratio "ms/genome" "runs (s)"
for way in "${ways[@]}"; do
  m=$(echo "${times[$way]}" | tr ' ' '\n' | grep . | median)
  printf '%-12s %8.2f %8.2f %10.1f   %s\n' "$way" "$m" "$(echo "$m / $loop_median" | bc -l)" \
    "$(echo "($m - $loop_median) * 1000 / $count" | bc -l)" "${times[$way]}"
done
echo "batched: $jobs scan jobs; the summary and plot alone take $summary_time s; a second run (nothing to do) $rerun_time s"
echo "ms/genome: the way's extra wall time over the loop, per genome"
echo "load average (1, 5, 15 min): $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
