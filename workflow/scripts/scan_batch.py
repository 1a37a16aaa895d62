"""Scans one batch of genomes for the workflow: per genome quvel-scan to GFF3,
to TSV and, with genes, to the per-gene table, and the letters and G+C of
each record. Up to --threads of these run at once; each genome's log gets
the commands and their standard error.

A genome that fails (quvel-scan refuses its file, the file cannot be read, no
gene of its annotation is on its records) fails alone: its outputs are
removed and its status file holds the reason. Every genome gets its status
file, written after its outputs, and the batch exits 0; only a fault of the
batch itself (its list unreadable) exits non-zero."""

import argparse
import concurrent.futures
import gzip
import json
import os
import subprocess
import sys
import threading
import zlib

# quvel-scan counts every ASCII letter of a sequence line as a position and
# skips spaces, tabs and carriage returns; deleting the other bytes counts them
# fast.
NOT_LETTERS = bytes(b for b in range(256) if not (65 <= b <= 90 or 97 <= b <= 122))
GC_AS_ONE = bytes(1 if b in b"GCgc" else 0 for b in range(256))
# Adler-32's low half is 1 + the sum of the bytes modulo 65521: exact for
# chunks of 0/1 bytes shorter than 65520, and four times faster than
# bytes.count on letters as dense as G and C.
ADLER_CHUNK = 65519


def gc_letters(sequence):
    ones = memoryview(sequence.translate(GC_AS_ONE))
    return sum((zlib.adler32(ones[start:start + ADLER_CHUNK]) & 0xFFFF) - 1
               for start in range(0, len(ones), ADLER_CHUNK))


def composition(fasta):
    """(record, letters, G or C letters) for each record of a FASTA file."""
    with open(fasta, "rb") as stream:
        data = stream.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    rows = []
    header = data.find(b">") if data.startswith(b">") else data.find(b"\n>") + 1
    while header > 0 or (header == 0 and data.startswith(b">")):
        header_end = data.find(b"\n", header)
        if header_end < 0:
            header_end = len(data)
        next_header = data.find(b"\n>", header_end)
        sequence = data[header_end:next_header if next_header >= 0 else len(data)]
        fields = data[header + 1:header_end].split()
        name = fields[0].decode("utf-8", "replace") if fields else ""
        rows.append((name, len(sequence.translate(None, NOT_LETTERS)), gc_letters(sequence)))
        header = next_header + 1 if next_header >= 0 else -1
    return rows


def write_composition(genome):
    with open(genome["composition"], "w", encoding="utf-8") as table:
        table.write("record\tletters\tgc_letters\n")
        for name, letters, gc in composition(genome["fasta"]):
            table.write(f"{name}\t{letters}\t{gc}\n")


def one_line(text):
    """A message for a table cell: its lines joined, tabs as spaces."""
    return "; ".join(line.strip() for line in text.replace("\t", " ").splitlines() if line.strip())


def gene_rows(path):
    with open(path, encoding="utf-8") as table:
        return sum(1 for line in table if line.strip() and not line.startswith("#")) - 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--batch", required=True, help="JSON list of the batch's genomes, their options and files")
    parser.add_argument("--rows", help="where the genomes' rows of the summary go (JSON)")
    args = parser.parse_args()
    with open(args.batch, encoding="utf-8") as stream:
        genomes = json.load(stream)

    # Longest first: the batch ends soonest when its last scans are short.
    genomes = sorted(genomes, key=lambda genome: -genome.get("letters", 0))
    scans = []
    for genome in genomes:
        scans.append((genome, ["--format", "gff3", "--output", genome["gff3"], genome["fasta"]]))
        scans.append((genome, ["--format", "tsv", "--output", genome["tsv"], genome["fasta"]]))
        if genome["genes"]:
            scans.append((genome, ["--genes", genome["genes"], "--format", "tsv", "--output", genome["genes_tsv"],
                                   genome["fasta"]]))
    workers = max(1, args.threads)
    # A batch of one genome spends its threads inside quvel-scan.
    scan_threads = max(1, workers // min(workers, len(scans)))

    # A status is written last: one left by an earlier run goes first, so
    # that a batch stopped halfway leaves none behind that would pass for
    # this run's.
    for genome in genomes:
        os.makedirs(os.path.dirname(genome["status"]), exist_ok=True)
        if os.path.exists(genome["status"]):
            os.remove(genome["status"])
    logs = {genome["name"]: open(genome["log"], "w", encoding="utf-8") for genome in genomes}
    log_lock = threading.Lock()
    failures = {}  # genome name -> reasons

    def failed(genome, reason):
        with log_lock:
            failures.setdefault(genome["name"], []).append(reason)

    # Gene mode keeps each gene's best window on the gene's strand whatever
    # its value: quvel-scan refuses the options of whole strands there, and
    # those of gene regions in a scan of whole strands.
    whole_strand_options = ("--threshold", "-t", "--strand", "-s", "--max-fp")
    gene_region_options = ("--upstream", "--downstream")

    def without(options, left_out):
        kept = []
        for option in options:
            if kept and kept[-1] in left_out:
                kept.pop()
            else:
                kept.append(option)
        return kept

    def scan(genome, arguments):
        options = without(genome["options"], whole_strand_options if "--genes" in arguments else gene_region_options)
        command = [args.program, *options, "--threads", str(scan_threads), *arguments]
        try:
            result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                    errors="replace")
        except OSError as error:
            failed(genome, f"cannot run {args.program}: {error}")
            return
        with log_lock:
            logs[genome["name"]].write("$ " + " ".join(command) + "\n" + result.stderr)
            if result.returncode != 0:
                logs[genome["name"]].write(f"exit status {result.returncode}\n")
        if result.returncode != 0:
            failed(genome, one_line(result.stderr) or f"quvel-scan exit status {result.returncode}")
        elif "--genes" in arguments and gene_rows(genome["genes_tsv"]) == 0:
            failed(genome, f"no gene of {genome['genes']} is on the genome's records: " + one_line(result.stderr))

    # The compositions are counted beside the scans. Python holds its
    # interpreter's lock for much of a count, so that several counts in
    # threads of this process ran nearly one at a time and kept the batch
    # waiting after its scans: they go to processes of their own, forked
    # before any thread. One count alone (a batch of one genome) runs on a
    # thread, which costs less than starting a pool (20 ms).
    unreadable = (OSError, EOFError, gzip.BadGzipFile, zlib.error)

    def count(genome):
        try:
            write_composition(genome)
        except unreadable as error:
            failed(genome, f"cannot read {genome['fasta']}: {error}")

    def scan_all():
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for job in [pool.submit(scan, genome, arguments) for genome, arguments in scans]:
                job.result()

    if len(genomes) == 1:
        counter = threading.Thread(target=count, args=(genomes[0],))
        counter.start()
        scan_all()
        counter.join()
    else:
        import multiprocessing
        with multiprocessing.get_context("fork").Pool(min(workers, len(genomes))) as counters:
            counts = [counters.apply_async(write_composition, (genome,)) for genome in genomes]
            scan_all()
            for genome, pending in zip(genomes, counts):
                try:
                    pending.get()
                except unreadable as error:
                    failed(genome, f"cannot read {genome['fasta']}: {error}")
    for genome in genomes:
        reasons = failures.get(genome["name"])
        if reasons:
            for kind in ("gff3", "tsv", "genes_tsv", "composition"):
                if genome[kind] and os.path.exists(genome[kind]):
                    os.remove(genome[kind])
            # one reason per fault: the GFF3 and TSV scans of a bad file say the same
            reason = "; ".join(dict.fromkeys(reasons))
            logs[genome["name"]].write(f"failed: {reason}\n")
            print(f"{genome['name']}: failed: {reason}", file=sys.stderr)
        logs[genome["name"]].close()
        with open(genome["status"], "w", encoding="utf-8") as status:
            status.write(f"failed\t{reason}\n" if reasons else "ok\n")
    if args.rows:
        sys.dont_write_bytecode = True  # nothing written into the workflow's folder
        import summary
        summary.write_rows(genomes, args.rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
