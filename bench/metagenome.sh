#!/usr/bin/env bash
# quvel-scan on a metagenome-sized assembly: COUNT contigs (default 200,000)
# of 500 nt to 200 kb, most of them short (a Pareto law of index 1.1, about
# 500 Mbp in all), each of its own G+C content, gzip-compressed, generated
# into a scratch folder (never into the repository). Both strands, at one
# and at eight threads, GFF3 (which holds the predictions until the run's
# chance count is known) and BED (which writes each record as it goes):
# median wall time over RUNS runs, peak resident memory, and the time each
# inflater of the build alone takes to inflate the file (with more than one
# thread quvel-scan inflates on a thread of its own). Where bgzip is there
# (Debian: tabix), the same contigs as BGZF too, whose blocks quvel-scan
# inflates side by side. The nulls come from a cache of the benchmark's
# own, filled by a first run.
#
#   bash bench/metagenome.sh [RUNS] [COUNT]
#
# Builds the Release tree build-bench (-DQUVEL_BENCH=ON); QUVEL_SCAN names
# another quvel-scan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
count=${2:-200000}
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUVEL_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target quvel-scan bench_gen_contigs bench_measure bench_inflate >/dev/null
scan=${QUVEL_SCAN:-$build/src/scan/quvel-scan}
bin=$build/bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
"$bin/bench_gen_contigs" 6 "$count" 500 200000 - 1.1 2>"$work/made" >"$work/contigs.fa"
gzip -1 <"$work/contigs.fa" >"$work/contigs.fa.gz"
inputs=(contigs.fa.gz)
if command -v bgzip >/dev/null; then
  bgzip -l 1 -@ 8 <"$work/contigs.fa" >"$work/contigs.bgzf.gz"
  inputs+=(contigs.bgzf.gz)
fi
rm "$work/contigs.fa"
echo "input: $(cat "$work/made" | sed 's/^gen_contigs: //'), $(( $(stat -c %s "$work/contigs.fa.gz") >> 20 )) MiB gzip"
"$scan" -q -m "$root/data" -j 8 -o /dev/null "$work/contigs.fa.gz"  # fills the cache
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

for input in "${inputs[@]}"; do
  echo "$input ($(( $(stat -c %s "$work/$input") >> 20 )) MiB), inflated alone:" \
    "$("$bin/bench_inflate" "$work/$input" | awk '{ printf "%s%s %d ms", sep, $1, $2; sep = ", " }')"
  printf '%-8s %10s %10s %10s %10s %8s\n' format j1_ms j8_ms speed-up j1_MiB j8_MiB
  for format in gff3 bed; do
    read -r w1 p1 c1 w8 p8 c8 < <("$bin/bench_measure" "$runs" \
      "$scan" -q -m "$root/data" -f "$format" -j 1 -o /dev/null "$work/$input" -- \
      "$scan" -q -m "$root/data" -f "$format" -j 8 -o /dev/null "$work/$input")
    awk -v f="$format" -v a="$w1" -v b="$w8" -v p="$p1" -v q="$p8" \
      'BEGIN { printf "%-8s %10.0f %10.0f %9.2fx %10.0f %8.0f\n", f, a, b, a / b, p / 1024, q / 1024 }'
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
