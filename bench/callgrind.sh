#!/usr/bin/env bash
# Instructions per position of a whole quvel run on one processor, counted
# by callgrind (valgrind), on the same seeded random input and 1,000-entry
# site list as bench/run.sh:
#
#   bash bench/callgrind.sh [SIZE_IN_LETTERS [TOP]]
#
# Prints the instructions of the whole run (start and exit included) and
# their number per position; with TOP, then the TOP functions that executed
# the most of them themselves (callgrind_annotate), each with its number per
# position. Held to one processor, quvel starts no helper thread, so the
# count is the one-core cost.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-2500000}
top=${2:-0}
build=${QUVEL_BENCH_BUILD:-$root/build-bench}
work=${QUVEL_BENCH_WORK:-$build/bench-work}
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is needed" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUVEL_BENCH=ON -DQUVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quvel bench_gen_input >/dev/null
bin=$build/bench
mkdir -p "$work/model"
cp "$root/data/ldfb.zel" "$root/data/five.mat" "$work/model/"
"$bin/bench_gen_input" sites 7 1000 "$work/model/bs.list"
file=$work/random-$size.seq
[ -f "$file" ] || "$bin/bench_gen_input" seq "$size" "$size" "$file"

one=()
command -v taskset >/dev/null && one=(taskset -c 0)
ZEL_DATA=$work/model "${one[@]}" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$build/src/driver/quvel" "$file" "$work/out.rep" 2>"$work/callgrind.log"
total=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/callgrind.log")
awk -v t="$total" -v n="$size" 'BEGIN { printf "instructions %d  positions %d  per position %.1f\n", t, n, t / n }'
if [ "$top" -gt 0 ]; then
  command -v callgrind_annotate >/dev/null || { echo "callgrind.sh: callgrind_annotate is needed" >&2; exit 1; }
  # Rows "count (share) file:function [object]" after the totals.
  callgrind_annotate "$work/callgrind.out" 2>/dev/null |
    awk -v n="$size" -v top="$top" '
      /PROGRAM TOTALS/ { started = 1; next }
      started && /^ *[0-9,]+ +\( *[0-9.]+%\) +/ {
        count = $1; gsub(",", "", count)
        name = $0; sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "", name); sub(/ \[[^]]*\]$/, "", name)
        sub(/^[^:]*:/, "", name)
        printf "%12d  %5.2f  %s\n", count, count / n, substr(name, 1, 110)
        if (++shown == top) exit
      }'
fi
