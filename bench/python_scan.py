"""Scanning a genome from Python against quvel-scan on it.

usage: /usr/bin/python3 bench/python_scan.py BUILD_DIR [FASTA] [ROUNDS] [THREADS...]

FASTA defaults to the E. coli chromosome of ../shared/data, ROUNDS to 9,
THREADS to 1 and 8. Per round and thread count, in turn:
- quvel-scan: `quvel-scan -q -f tsv -j N FASTA > /dev/null`, the wall time
  of the whole process;
- Python: in this interpreter (the module imported once), a fresh
  quvel.Model of the shipped model, read_fasta(FASTA) and scan_records(...,
  threads=N) -- the predictions as Prediction objects.
Both keep their nulls in one cache folder of the benchmark's own, made
"warm" by one run of each first (as after a first run on the machine);
"cold" runs give each round a fresh, empty folder, so that both measure
the nulls of the genome's class. Prints the medians and their ratio.
"""

import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = pathlib.Path(__file__).resolve().parents[1]
build = pathlib.Path(sys.argv[1]).resolve()
fasta = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else root.parent / "shared" / "data" / "ecoli_K12_MG1655.fasta"
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
thread_counts = [int(t) for t in sys.argv[4:]] or [1, 8]
sys.path.insert(0, str(build / "src" / "python"))
import quvel  # noqa: E402

scan = build / "src" / "scan" / "quvel-scan"
model_dir = root / "data"


def program(threads):
    started = time.perf_counter()
    subprocess.run([scan, "-q", "-m", model_dir, "-f", "tsv", "-j", str(threads), fasta],
                   stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def module(threads):
    started = time.perf_counter()
    model = quvel.Model(model_dir)
    predictions = model.scan_records(quvel.read_fasta(fasta), threads=threads)
    took = time.perf_counter() - started
    assert predictions
    return took


def series(threads, cold):
    times = {"quvel-scan": [], "python": []}
    for _ in range(rounds):
        for name, run in (("quvel-scan", program), ("python", module)):
            if cold:
                folder = tempfile.mkdtemp(prefix="quvel-bench-cache.")
                os.environ["XDG_CACHE_HOME"] = folder
            times[name].append(run(threads))
            if cold:
                shutil.rmtree(folder)
    return {name: statistics.median(t) for name, t in times.items()}


warm = tempfile.mkdtemp(prefix="quvel-bench-cache.")
print(f"{fasta.name}, {rounds} rounds, medians in ms")
print("threads  cache  quvel-scan  python  python/quvel-scan")
try:
    for threads in thread_counts:
        for cold in (False, True):
            if not cold:
                os.environ["XDG_CACHE_HOME"] = warm
                program(threads)
                module(threads)
            m = series(threads, cold)
            print(f"{threads:7d}  {'cold' if cold else 'warm':5s}  {1000 * m['quvel-scan']:10.1f}"
                  f"  {1000 * m['python']:6.1f}  {m['python'] / m['quvel-scan']:17.2f}")
finally:
    shutil.rmtree(warm, True)
