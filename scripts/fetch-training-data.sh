#!/bin/sh
# Rebuilds the training inputs of quvel-train from their Debian 12 packages:
#   promotergene_kernlab.tsv, promotergene_kernlab.fasta  (r-cran-kernlab, an R data set)
#   crp0_sites.tsv, crp0_sequences.fasta                  (r-bioc-tfbstools, a flat file)
#   ecoli_K12_MG1655.fasta                                (ragout-examples, a genome)
# and checks them against the SHA-256 sums listed in data/README.md.
#
# Usage: scripts/fetch-training-data.sh [OUTDIR]    (default: training-data)
#
# Needs: apt-get (Debian 12 package lists; `apt-get download` needs no root),
# dpkg-deb, gzip, awk, fold, sha256sum, and Rscript to read the R data set
# (Debian: apt-get install --no-install-recommends r-base-core).
set -eu

out=${1:-training-data}
kernlab=r-cran-kernlab=0.9-32-1
tfbstools=r-bioc-tfbstools=1.36.0+dfsg-2
ragout=ragout-examples=2.3-4

for tool in apt-get dpkg-deb gzip awk fold sha256sum Rscript; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "fetch-training-data: $tool not found (see the needs at the top of this script)" >&2
    exit 1
  fi
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quvel-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

cd "$work"
apt-get download "$kernlab" "$tfbstools" "$ragout"
for deb in *.deb; do
  package=${deb%%_*}
  mkdir -p "x/$package"
  dpkg-deb -x "$deb" "x/$package"
done

# The promoter set: kernlab's data frame (a class column, then one column per
# nucleotide), one row per sequence, numbered per class in kernlab's order.
rda=x/r-cran-kernlab/usr/lib/R/site-library/kernlab/data/promotergene.rda
Rscript --vanilla - "$rda" "$out/promotergene_kernlab.tsv" <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
load(args[1])
seqs <- toupper(apply(promotergene[, -1], 1, paste, collapse = ""))
cls <- as.character(promotergene$Class)
id <- ifelse(cls == "+", sprintf("pos%02d", cumsum(cls == "+")), sprintf("neg%02d", cumsum(cls == "-")))
out <- data.frame(id = id, row = seq_along(cls), class = cls, sequence = seqs)
write.table(out, args[2], sep = "\t", quote = FALSE, row.names = FALSE)
EOF
awk -F '\t' 'NR > 1 {
  printf ">%s class=%s kernlab_row=%s positions -50..+7 (TSS = +1 = column 51)\n%s\n", $1, $3, $2, $4
}' "$out/promotergene_kernlab.tsv" >"$out/promotergene_kernlab.fasta"

# The CRP sites: each header of crp0.s names a region and the 1-based starts
# of its 22-letter sites.
crp=usr/lib/R/site-library/TFBSTools/extdata/crp0.s
awk -v src="r-bioc-tfbstools 1.36.0+dfsg-2: $crp" '
  function flush() {
    if (name == "") return
    seqs[name] = letters
  }
  /^>/ {
    flush()
    n = split(substr($0, 2), f, " ")
    name = f[1]; letters = ""; order[++count] = name; starts[name] = ""
    for (i = 2; i <= n; ++i) starts[name] = starts[name] " " f[i]
    header[name] = ">" name " CRP-regulated E. coli promoter region; CRP site starts (1-based, 22 nt):" starts[name]
    lines[name] = ""
    next
  }
  { letters = letters $0; lines[name] = lines[name] $0 "\n" }
  END {
    flush()
    print "sequence\tsite_no\tstart\tend\tsite_22nt\tsource" >"sites.tsv"
    for (k = 1; k <= count; ++k) {
      name = order[k]
      printf "%s\n%s", header[name], lines[name] >"sequences.fasta"
      n = split(starts[name], s, " ")
      for (i = 1; i <= n; ++i)
        printf "%s\t%d\t%d\t%d\t%s\t%s\n", name, i, s[i], s[i] + 21, substr(seqs[name], s[i], 22), src >"sites.tsv"
    }
  }' "x/r-bioc-tfbstools/$crp"
mv sites.tsv "$out/crp0_sites.tsv"
mv sequences.fasta "$out/crp0_sequences.fasta"

# The genome: unzipped, its one sequence re-wrapped at 60 columns under a
# header that says what it is.
mg=x/ragout-examples/usr/share/doc/ragout/examples/E.Coli/references/MG1655-K12.fasta.gz
{
  echo ">K-12-MG1655 Escherichia coli K-12 MG1655 complete chromosome (ragout-examples; 4639675 bp)"
  gzip -dc "$mg" | awk 'NR > 1' | tr -d '\n' | fold -w 60
  echo
} >"$out/ecoli_K12_MG1655.fasta"

cd "$out"
cat >SHA256SUMS <<'EOF'
a1001708abc0cca77d757bd1607db63dbd15271d17c1e887470decab17d0adcb  promotergene_kernlab.tsv
d42ee1f186e6ab69f57dbe5718e0139c64fae41f8237262b1c7f8741d6b84daa  promotergene_kernlab.fasta
2120d60e44eb06ac74433a859cda16df51aa54c098fc074e03510e3ae1ea65a6  crp0_sites.tsv
95559dc9c08a9321797b21883c155c6801ad41d24cfdc9a2759cfaac468af3e9  crp0_sequences.fasta
c475445457d7c3a407787f90710a655aaecb9a2d560a2454539a6193189ede9b  ecoli_K12_MG1655.fasta
EOF
sha256sum -c SHA256SUMS
echo "fetch-training-data: the training files are in $out"
