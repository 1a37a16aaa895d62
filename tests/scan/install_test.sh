#!/usr/bin/env bash
# An installed quvel-scan finds the model installed with it wherever the
# tree lands: a prefix given at install time, a DESTDIR staging tree, the
# tree moved afterwards, the program reached through a link. --model and
# ZEL_DATA still come first.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache  # the nulls kept by these runs, not the user's
fasta=$source/examples/lambda.fasta
fail() { echo "install test: $*" >&2; exit 1; }

# The output the shipped model gives, as the build tree's program writes it.
"$build/src/scan/quvel-scan" -q -f tsv -m "$source/data" "$fasta" >"$work/expected.tsv"
[ -s "$work/expected.tsv" ] || fail "no output from the build tree's program"

# Runs an installed program with neither --model nor ZEL_DATA.
check() {
  local label=$1 program=$2
  [ -x "$program" ] || fail "$label: no $program"
  env -u ZEL_DATA "$program" -q -f tsv "$fasta" >"$work/got.tsv" 2>"$work/err" ||
    fail "$label: $(cat "$work/err")"
  cmp -s "$work/expected.tsv" "$work/got.tsv" || fail "$label: output differs"
  echo "ok: $label"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check "install --prefix" "$work/prefix/bin/quvel-scan"

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/quvel >/dev/null
check "DESTDIR" "$work/stage/opt/quvel/bin/quvel-scan"

mv "$work/prefix" "$work/moved"
check "tree moved" "$work/moved/bin/quvel-scan"

mkdir "$work/links"
ln -s "$work/moved/bin/quvel-scan" "$work/links/quvel-scan"
check "through a link" "$work/links/quvel-scan"

# --model and ZEL_DATA come before the installed model.
mkdir "$work/empty"
if ZEL_DATA="$work/empty" "$work/moved/bin/quvel-scan" -q "$fasta" >/dev/null 2>"$work/err"; then
  fail "ZEL_DATA naming an empty folder was not used"
fi
grep -q "cannot open model file '$work/empty/" "$work/err" || fail "ZEL_DATA: $(cat "$work/err")"
if "$work/moved/bin/quvel-scan" -q -m "$work/empty" "$fasta" >/dev/null 2>"$work/err"; then
  fail "--model naming an empty folder was not used"
fi
grep -q "cannot open model file '$work/empty/" "$work/err" || fail "--model: $(cat "$work/err")"
echo "ok: --model and ZEL_DATA first"
