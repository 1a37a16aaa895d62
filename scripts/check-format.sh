#!/usr/bin/env bash
# Fails when a C++ line changed since the format base is not laid out as
# .clang-format says, and prints the change that would fix it. Lines nobody
# changed since the base are left as they are.
#   scripts/check-format.sh [BASE]     BASE defaults to the commit in .ci/format-base
# To fix the lines instead: git clang-format BASE
set -uo pipefail
cd "$(dirname "$0")/.."

base=${1:-$(tr -d '[:space:]' < .ci/format-base)}
if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  echo "check-format: base commit '$base' is not in this clone (a shallow clone needs more history)" >&2
  exit 2
fi

# git clang-format exits 0 whether or not it finds unformatted lines, so
# the diff it prints is what tells.
if ! out=$(git clang-format --binary "${CLANG_FORMAT:-clang-format}" --diff "$base" -- 2>&1); then
  printf '%s\n' "$out" >&2
  echo "check-format: git clang-format failed" >&2
  exit 2
fi
if grep -q '^diff --git' <<<"$out"; then
  printf '%s\n' "$out"
  echo "check-format: lines changed since ${base:0:12} are not formatted (fix: git clang-format $base)" >&2
  exit 1
fi
echo "check-format: the lines changed since ${base:0:12} are formatted"
