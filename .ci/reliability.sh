#!/usr/bin/env bash
# Reliability checks, run from the repository root on a fresh clone:
#   1. the whole test suite built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (the end-to-end tests run the sanitized
#      program too);
#   2. every libFuzzer target replays its corpus (fuzz/corpus/<target>/, the
#      regression-* inputs included) and then fuzzes for FUZZ_SECONDS.
# Any test failure, sanitizer report, crash, leak, hang or timeout fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-30}
JOBS=$(nproc)
ASAN_BUILD=${ASAN_BUILD:-build-asan}
FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v clang++ >/dev/null 2>&1 || need+=(clang)
dpkg -s libgtest-dev >/dev/null 2>&1 || need+=(libgtest-dev)
dpkg -s libclang-rt-dev >/dev/null 2>&1 || ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

timings=()
stage_start=0
begin() { echo "=== $1"; stage_start=$(date +%s); }
end() { timings+=("$(printf '%-34s %4d s' "$1" $(( $(date +%s) - stage_start )))"); }

# ---------------------------------------------------------------- sanitizers
begin "sanitizer build"
cmake -S . -B "$ASAN_BUILD" -DQUVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ASAN_BUILD" -j"$JOBS"
end "sanitizer build"

# Leaks are faults too; but LeakSanitizer needs to stop the process's
# threads, which some containers forbid. Probe it on the program itself.
quvel_bin="$ASAN_BUILD/src/driver/quvel"
detect_leaks=1
if ASAN_OPTIONS=detect_leaks=1 "$quvel_bin" 2>&1 >/dev/null | grep -q "LeakSanitizer has encountered a fatal error"; then
  echo "LeakSanitizer cannot run here; leak checks are off"
  detect_leaks=0
fi
export ASAN_OPTIONS="detect_leaks=$detect_leaks:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

begin "test suite under sanitizers"
ctest --test-dir "$ASAN_BUILD" --output-on-failure -j"$JOBS"
end "test suite under sanitizers"
unset ASAN_OPTIONS UBSAN_OPTIONS

# ------------------------------------------------------------------ fuzzing
begin "fuzz build"
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DQUVEL_FUZZ=ON -DQUVEL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$FUZZ_BUILD" -j"$JOBS" --target fuzz_targets
end "fuzz build"

artifacts="$FUZZ_BUILD/fuzz-artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
summary=()
for target in read_record loadmod fasta search train_tables genes; do
  bin="$FUZZ_BUILD/fuzz/${target}_fuzz"
  corpus="fuzz/corpus/$target"
  extra=()
  # Sequences long enough to span several blocks of the window scan, and
  # no longer: the scan's cost grows with the input (fuzz/campaign.sh uses
  # the same limit).
  [ "$target" = search ] && extra+=(-max_len=8192)

  begin "fuzz $target: replay corpus"
  # Each kept input once, the regression-* ones included.
  replay="$artifacts/$target-replay.log"
  if ! "$bin" -close_fd_mask=3 -timeout=10 "${extra[@]}" "$corpus"/* >"$replay" 2>&1; then
    cat "$replay"
    echo "FAILED: $target does not replay its corpus"
    exit 1
  fi
  echo "$(grep -c '^Executed' "$replay") inputs of $corpus replayed"
  end "fuzz $target: replay corpus"

  begin "fuzz $target: ${FUZZ_SECONDS} s"
  new="$artifacts/$target-new"
  mkdir -p "$new"
  log="$artifacts/$target.log"
  # New inputs go to a scratch folder (the first one); the kept corpus only
  # seeds the run.
  if ! "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "${extra[@]}" \
      "$new" "$corpus" >"$log" 2>&1; then
    grep -v -E "^#[0-9]+ +(NEW|REDUCE|pulse)" "$log" | tail -n 60
    echo "FAILED: fuzz target $target; the input is in $artifacts (add it to $corpus as regression-<what>)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("$(printf '%-12s %9s executions in %s s' "$target" "$runs" "$FUZZ_SECONDS")")
  end "fuzz $target: ${FUZZ_SECONDS} s"
done

echo "=== reliability: all green"
printf '%s\n' "${summary[@]}"
printf '%s\n' "${timings[@]}"
