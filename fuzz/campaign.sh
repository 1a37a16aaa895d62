#!/usr/bin/env bash
# A fuzz campaign: every target (or those named) in turn, for SECONDS each,
# on CORES parallel libFuzzer jobs seeded from the kept corpora. Afterwards
# fuzz/corpus/<target>/ keeps its named inputs and, of the found ones (old
# and new), those that add edges, smallest first; then the executions,
# the coverage of the kept corpus and anything found are printed per target.
#
#   fuzz/campaign.sh [-t SECONDS] [-n EXECUTIONS] [-j CORES] [-b BUILD] [target ...]
#
# With -n a target ends when its jobs have run EXECUTIONS inputs between
# them, or after SECONDS, whichever comes first.
#
# Targets: read_record loadmod fasta search train_tables genes. A crash, leak, timeout or
# out-of-memory input is left in BUILD/campaign/<target>/ and the script
# ends with status 1 after the last target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
executions=0
cores=4
build=build-fuzz
while getopts "t:n:j:b:h" option; do
  case "$option" in
    t) seconds=$OPTARG ;;
    n) executions=$OPTARG ;;
    j) cores=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read_record loadmod fasta search train_tables genes)

# The limits the reliability script uses too.
max_len_of() {
  case "$1" in
    search) echo 8192 ;;  # four blocks of the window scan
    *) echo 4096 ;;
  esac
}

if [ ! -d "$build" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DQUVEL_FUZZ=ON -DQUVEL_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$cores" --target fuzz_targets >/dev/null

root=$(pwd)
status=0
summary=()
for target in "${targets[@]}"; do
  bin="$root/$build/fuzz/${target}_fuzz"
  corpus="$root/fuzz/corpus/$target"
  [ -x "$bin" ] || { echo "no fuzz target $target"; exit 2; }
  work="$root/$build/campaign/$target"
  rm -rf "$work"
  mkdir -p "$work/new"
  max_len=$(max_len_of "$target")
  runs_flag=()
  [ "$executions" -gt 0 ] && runs_flag=(-runs=$(( (executions + cores - 1) / cores )))
  before_files=$(find "$corpus" -type f | wc -l)
  before_bytes=$(du -sb "$corpus" | cut -f1)

  echo "=== $target: $cores jobs for $seconds s"
  # Each job writes fuzz-<n>.log in the current directory and reloads the
  # first corpus folder, where the others put what they find.
  started=$(date +%s)
  (cd "$work" && "$bin" -jobs="$cores" -workers="$cores" -max_total_time="$seconds" "${runs_flag[@]}" \
      -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$work/" new "$corpus" >jobs.log 2>&1) || true
  elapsed=$(( $(date +%s) - started ))
  [ "$elapsed" -gt 0 ] || elapsed=1

  runs=0
  for log in "$work"/fuzz-*.log; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    runs=$((runs + ${n:-0}))
  done
  found=$(find "$work" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ -n "$found" ] || grep -l -E "^(==[0-9]+== ?ERROR|SUMMARY: |fuzz check failed)" \
      "$work"/fuzz-*.log >/dev/null 2>&1; then
    status=1
    echo "FOUND in $target:"
    for f in $found; do echo "  $f"; done
    grep -h -E "^(==[0-9]+== ?ERROR|SUMMARY: |fuzz check failed)" "$work"/fuzz-*.log | sort | uniq -c
  fi

  # The named inputs (seeds, regression-*) stay; of the others, old and new,
  # only those that reach an edge nothing kept before them reaches, smallest
  # first. Hit counts are left out: they would keep several times the bytes
  # for the same edges.
  mkdir -p "$work/kept" "$work/pool"
  for f in "$corpus"/*; do
    if [[ "$(basename "$f")" =~ ^[0-9a-f]{40}$ ]]; then cp "$f" "$work/pool/"; else cp "$f" "$work/kept/"; fi
  done
  find "$work/new" -type f -exec cp {} "$work/pool/" \;
  if "$bin" -merge=1 -use_counters=0 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
      "$work/kept" "$work/pool" >"$work/merge.log" 2>&1; then
    find "$corpus" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    find "$work/kept" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -exec cp {} "$corpus/" \;
  else
    tail -n 20 "$work/merge.log"
    status=1
  fi
  # The coverage of the kept corpus, replayed once.
  "$bin" -runs=0 -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    "$corpus" >"$work/replay.log" 2>&1 || { tail -n 20 "$work/replay.log"; status=1; }
  coverage=$(grep -E "INITED|DONE" "$work/replay.log" | tail -n 1 | grep -o -E "cov: [0-9]+ ft: [0-9]+" || true)
  after_files=$(find "$corpus" -type f | wc -l)
  after_bytes=$(du -sb "$corpus" | cut -f1)
  summary+=("$(printf '%-12s %11d executions in %5d s (%6d/s)  %-22s corpus %4d -> %4d files, %7d -> %7d bytes' \
    "$target" "$runs" "$elapsed" $((runs / elapsed)) "$coverage" "$before_files" "$after_files" \
    "$before_bytes" "$after_bytes")")
  echo "${summary[-1]}"
done

echo "=== campaign on $cores jobs a target"
printf '%s\n' "${summary[@]}"
[ "$status" -eq 0 ] && echo "no crash, leak, timeout or failed check" || echo "FOUND faults: see above"
exit "$status"
