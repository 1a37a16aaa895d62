"""Runs the Snakemake workflow on three small genomes and checks it against
quvel-scan run directly.

usage: workflow_test.py SOURCE_DIR QUVEL_SCAN

Genomes: phage lambda (examples/lambda.fasta, plain), the first 300,000
letters of E. coli MG1655 (fixtures/mg1655_300k.fa.gz) and the 372,438-letter
E. coli U18997 region (fixtures/u18997.fa.gz, unpacked to a plain .fna).
Exit status 77 (skipped) when snakemake is missing, outside CI; the MultiQC
check is skipped when multiqc is missing, outside CI."""

import gzip
import contextlib
import importlib.machinery
import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import types
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SOURCE, QUVEL_SCAN = (os.path.abspath(arg) for arg in sys.argv[1:3]) if len(sys.argv) >= 3 else (None, None)
SNAKEFILE = os.path.join(SOURCE or "", "workflow", "Snakefile")
FIXTURES = os.path.join(SOURCE or "", "tests", "workflow", "fixtures")
MODEL = os.path.join(SOURCE or "", "data")
GENOMES = {  # name: letters
    "lambda": 48502,
    "mg1655_300k": 300000,
    "u18997": 372438,
}
# Two lambda genes on opposite strands (cro and cI), for the per-gene table.
LAMBDA_GENES = """##gff-version 3
NC_001416.1\thand\tCDS\t38041\t38241\t.\t+\t0\tID=cro
NC_001416.1\thand\tCDS\t37227\t37940\t.\t-\t0\tID=cI
"""


def snakemake(folder, *arguments, config=()):
    command = ["snakemake", "-s", SNAKEFILE, *arguments, "--config", f"quvel_scan={QUVEL_SCAN}", *config]
    return subprocess.run(command, cwd=folder, capture_output=True, text=True)


def summary_rows(folder):
    return tsv_rows(read(os.path.join(folder, "results", "summary.tsv")))


def direct_scan(fasta, *options):
    command = [QUVEL_SCAN, "--model", MODEL, *options, fasta]
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return result.stdout


def without_run_header(gff3):
    """GFF3 without the '#!' lines, which record how quvel-scan was called."""
    return "".join(line for line in gff3.splitlines(True) if not line.startswith("#!"))


def read(path):
    with open(path, encoding="utf-8") as stream:
        return stream.read()


def tsv_rows(text):
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def make_genomes(folder):
    """The three genomes as plain and gzip files; returns name -> path."""
    os.makedirs(folder)
    paths = {
        "lambda": os.path.join(folder, "lambda.fasta"),
        "mg1655_300k": os.path.join(folder, "mg1655_300k.fa.gz"),
        "u18997": os.path.join(folder, "u18997.fna"),
    }
    shutil.copyfile(os.path.join(SOURCE, "examples", "lambda.fasta"), paths["lambda"])
    shutil.copyfile(os.path.join(FIXTURES, "mg1655_300k.fa.gz"), paths["mg1655_300k"])
    with gzip.open(os.path.join(FIXTURES, "u18997.fa.gz"), "rb") as packed, open(paths["u18997"], "wb") as plain:
        shutil.copyfileobj(packed, plain)
    return paths


def gc_fraction(path):
    opener = gzip.open if path.endswith(".gz") else open
    letters = gc = 0
    with opener(path, "rt") as stream:
        for line in stream:
            if not line.startswith(">"):
                sequence = line.strip().upper()
                letters += len(sequence)
                gc += sequence.count("G") + sequence.count("C")
    return gc / letters


def has_genes_option():
    return "--genes" in subprocess.run([QUVEL_SCAN, "--help"], capture_output=True, text=True).stdout


class CollectionRun(unittest.TestCase):
    """One run over a folder of genomes, from a folder beside it, then a rerun."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="quvel-workflow-")
        cls.paths = make_genomes(os.path.join(cls.top, "genomes"))
        cls.run_dir = os.path.join(cls.top, "run")
        os.makedirs(cls.run_dir)
        cls.first = snakemake(cls.run_dir, "--cores", "2", config=["genomes=../genomes"])
        cls.second = snakemake(cls.run_dir, "--cores", "2", config=["genomes=../genomes"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def result(self, name, suffix):
        return os.path.join(self.run_dir, "results", name, name + suffix)

    def test_first_run_scans_the_small_genomes_in_one_job(self):
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        self.assertEqual((self.first.stdout + self.first.stderr).count("\nrule scan_"), 1)

    def test_outputs_equal_a_direct_scan(self):
        for name, path in self.paths.items():
            with self.subTest(genome=name):
                self.assertEqual(read(self.result(name, ".tsv")), direct_scan(path, "--format", "tsv"))
                gff3 = read(self.result(name, ".gff3"))
                self.assertEqual(without_run_header(gff3), without_run_header(direct_scan(path)))

    def test_summary_has_a_row_per_genome(self):
        rows = tsv_rows(read(os.path.join(self.run_dir, "results", "summary.tsv")))
        self.assertEqual([row["genome"] for row in rows], sorted(GENOMES))
        for row in rows:
            name = row["genome"]
            with self.subTest(genome=name):
                predictions = tsv_rows(direct_scan(self.paths[name], "--format", "tsv"))
                plus = sum(1 for p in predictions if p["strand"] == "+")
                minus = sum(1 for p in predictions if p["strand"] == "-")
                self.assertGreater(plus + minus, 0)
                self.assertEqual((row["status"], row["reason"]), ("ok", ""))
                self.assertEqual((row["records"], int(row["letters"])), ("1", GENOMES[name]))
                self.assertEqual((int(row["plus"]), int(row["minus"]), int(row["predictions"])),
                                 (plus, minus, plus + minus))
                self.assertAlmostEqual(float(row["gc"]), gc_fraction(self.paths[name]), places=4)
                self.assertAlmostEqual(float(row["per_10kb"]), (plus + minus) * 1e4 / (2 * GENOMES[name]), places=4)
                significance = [float(p["fp_per_10kb"]) for p in predictions if "fp_per_10kb" in p]
                if significance:
                    self.assertAlmostEqual(float(row["median_fp_per_10kb"]), statistics.median(significance),
                                           delta=1e-3 * statistics.median(significance))
                else:
                    self.assertNotIn("median_fp_per_10kb", row)

    def test_plot_is_an_svg_naming_every_genome(self):
        path = os.path.join(self.run_dir, "results", "summary.svg")
        root = ElementTree.parse(path).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        texts = {"".join(element.itertext()).strip() for element in root.iter("{http://www.w3.org/2000/svg}text")}
        self.assertTrue(set(GENOMES) <= texts, texts)

    def test_multiqc_finds_the_quvel_section(self):
        if shutil.which("multiqc") is None:
            if os.environ.get("CI"):
                self.fail("multiqc is not installed")
            self.skipTest("multiqc is not installed")
        report = os.path.join(self.top, "multiqc")
        result = subprocess.run(["multiqc", "--no-data-dir", "--outdir", report, os.path.join(self.run_dir, "results")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        html = read(os.path.join(report, "multiqc_report.html"))
        self.assertIn('id="quvel"', html)
        self.assertIn("quvel promoters", html)
        for name in GENOMES:
            self.assertIn(name, html)

    def test_second_run_does_nothing(self):
        self.assertEqual(self.second.returncode, 0, self.second.stderr)
        self.assertIn("Nothing to be done", self.second.stdout + self.second.stderr)


class SheetRun(unittest.TestCase):
    """A sample sheet with a circular column, the settings for quvel-scan, one
    job per genome, and a genome's output deleted: only that genome is scanned
    again, and the summary comes out the same, byte for byte."""

    # key=value of the run and the quvel-scan options each should give; each
    # changes the output of one of the genomes at least (checked below)
    SETTINGS = [
        ("strand=plus", ["--strand", "plus"]),
        ("max_fp=0.3", ["--max-fp", "0.3"]),
        ("extra_args=--min-distance 1000 --upstream 200", ["--min-distance", "1000", "--upstream", "200"]),
    ]
    CIRCULAR = ["--circular"]

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="quvel-workflow-")
        cls.paths = make_genomes(os.path.join(cls.top, "data", "genomes"))
        with open(os.path.join(cls.top, "data", "lambda-genes.gff3"), "w", encoding="utf-8") as genes:
            genes.write(LAMBDA_GENES)
        with open(os.path.join(cls.top, "data", "samples.tsv"), "w", encoding="utf-8") as sheet:
            sheet.write("genome\tpath\tgenes\tcircular\n")
            sheet.write("phage\tgenomes/lambda.fasta\tlambda-genes.gff3\tyes\n")
            sheet.write("# a comment line\n")
            sheet.write("piece\tgenomes/mg1655_300k.fa.gz\n")
            sheet.write("region\tgenomes/u18997.fna\t\tno\n")
        cls.run_dir = cls.top
        cls.config = ["samples=data/samples.tsv", "threshold=1.5", "batch_letters=0",
                      *(setting for setting, _ in cls.SETTINGS)]
        cls.first = snakemake(cls.run_dir, "--cores", "2", config=cls.config)
        cls.sources = {"phage": cls.paths["lambda"], "piece": cls.paths["mg1655_300k"], "region": cls.paths["u18997"]}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def result(self, name, suffix):
        return os.path.join(self.run_dir, "results", name, name + suffix)

    # options of whole strands only, and of gene mode only
    STRAND_ONLY, GENES_ONLY = ("--threshold", "--strand", "--max-fp"), ("--upstream", "--downstream")

    def options(self, name, settings=None, circular=True, genes=False):
        chosen = self.SETTINGS if settings is None else settings
        given = ["--threshold", "1.5", *(option for _, options in chosen for option in options)]
        left_out = self.STRAND_ONLY if genes else self.GENES_ONLY
        kept = [option for place, option in enumerate(given)
                if option not in left_out and (place == 0 or given[place - 1] not in left_out)]
        return kept + (self.CIRCULAR if circular and name == "phage" else [])

    def test_settings_reach_quvel_scan(self):
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        for name, path in self.sources.items():
            with self.subTest(genome=name):
                self.assertEqual(read(self.result(name, ".tsv")),
                                 direct_scan(path, *self.options(name), "--format", "tsv"))
                self.assertEqual(without_run_header(read(self.result(name, ".gff3"))),
                                 without_run_header(direct_scan(path, *self.options(name))))

    def test_each_setting_changes_an_output(self):
        """Else the test above could not tell a setting that is lost."""
        def outputs(settings, circular=True):
            return [(direct_scan(path, *self.options(name, settings, circular), "--format", "tsv"),
                     without_run_header(direct_scan(path, *self.options(name, settings, circular))))
                    for name, path in self.sources.items()]

        everything = outputs(self.SETTINGS)
        for left_out, (setting, _) in enumerate(self.SETTINGS):
            with self.subTest(left_out=setting):
                self.assertNotEqual(outputs(self.SETTINGS[:left_out] + self.SETTINGS[left_out + 1:]), everything)
        with self.subTest(left_out="circular"):
            self.assertNotEqual(outputs(self.SETTINGS, circular=False), everything)

    def test_gene_table_where_quvel_scan_has_genes(self):
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        table = self.result("phage", ".genes.tsv")
        if has_genes_option():
            genes = os.path.join(self.top, "data", "lambda-genes.gff3")
            self.assertEqual(read(table), direct_scan(self.paths["lambda"], *self.options("phage", genes=True),
                                                      "--genes", genes, "--format", "tsv"))
            genes_rows = tsv_rows(read(table))
            below = sum(1 for gene in genes_rows if float(gene["p_region"]) <= 0.05)
            row = next(row for row in summary_rows(self.run_dir) if row["genome"] == "phage")
            self.assertEqual((int(row["genes"]), float(row["genes_p_0.05"])), (len(genes_rows), below / len(genes_rows)))
            self.assertTrue(0 < below < len(genes_rows), genes_rows)
        else:
            self.assertFalse(os.path.exists(table))
            self.assertIn("no --genes option", self.first.stderr)

    def test_deleted_output_redoes_that_genome_only(self):
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        kept = [self.result(name, suffix) for name in ("phage", "piece") for suffix in (".gff3", ".tsv")]
        before = {path: os.stat(path).st_mtime_ns for path in kept}
        summary = os.path.join(self.run_dir, "results", "summary")
        summary_before = os.stat(summary + ".tsv").st_mtime_ns
        table, plot = read(summary + ".tsv"), read(summary + ".svg")
        os.remove(self.result("region", ".gff3"))
        rerun = snakemake(self.run_dir, "--cores", "2", config=self.config)
        self.assertEqual(rerun.returncode, 0, rerun.stderr)
        self.assertTrue(os.path.exists(self.result("region", ".gff3")))
        self.assertEqual({path: os.stat(path).st_mtime_ns for path in kept}, before)
        self.assertGreater(os.stat(summary + ".tsv").st_mtime_ns, summary_before)
        self.assertEqual((read(summary + ".tsv"), read(summary + ".svg")), (table, plot))


def write_bad_letters(source, path):
    """source with a '-' in the letters of its second sequence line."""
    lines = read(source).splitlines(True)
    lines[2] = lines[2][:10] + "-" + lines[2][11:]
    with open(path, "w", encoding="utf-8") as stream:
        stream.writelines(lines)


class FailureIsolation(unittest.TestCase):
    """Five good genomes and one with a bad letter in one batch, beside files
    that are not genomes; then the bad one mended and the run repeated."""

    SKIPPED = {  # file: a word of the reason
        "notes.fa.bz2": "not a FASTA file name",
        "proteins.faa": "not a FASTA file name",
        "gone.fa": "a link to nothing",
        "more.fasta": "a folder",
    }

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="quvel-workflow-")
        folder = os.path.join(cls.top, "genomes")
        cls.paths = make_genomes(folder)
        for copy in ("lambda_copy.fas", "lambda_again.fsa"):
            shutil.copyfile(cls.paths["lambda"], os.path.join(folder, copy))
        cls.bad = os.path.join(folder, "bad.fa")
        write_bad_letters(cls.paths["lambda"], cls.bad)
        for name in ("notes.fa.bz2", "proteins.faa"):
            open(os.path.join(folder, name), "w", encoding="utf-8").close()
        os.symlink("nowhere.fa", os.path.join(folder, "gone.fa"))
        os.makedirs(os.path.join(folder, "more.fasta"))
        cls.good = ["lambda", "lambda_again", "lambda_copy", "mg1655_300k", "u18997"]
        cls.first = snakemake(cls.top, "--cores", "2", config=["genomes=genomes"])
        cls.first_rows = summary_rows(cls.top)
        cls.first_files = {name: sorted(os.listdir(os.path.join(cls.top, "results", name)))
                           for name in cls.good + ["bad"]}
        shutil.copyfile(cls.paths["lambda"], cls.bad)
        cls.mended = snakemake(cls.top, "--cores", "2", config=["genomes=genomes"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def test_bad_genome_fails_alone_and_the_run_fails_last(self):
        self.assertNotEqual(self.first.returncode, 0)
        self.assertEqual(self.first.stderr.count("\nrule scan_"), 1, "not one batch")
        self.assertIn("failed: bad: quvel-scan: ", self.first.stderr)
        self.assertIn("1 of 6 genomes failed", self.first.stderr)
        for name in self.good:
            with self.subTest(genome=name):
                self.assertEqual(self.first_files[name], [name + suffix for suffix in (
                    ".composition.tsv", ".gff3", ".log", ".status", ".tsv")])
        self.assertEqual(self.first_files["bad"], ["bad.log", "bad.status"])
        for name in ("summary.svg", "summary.png", "quvel_mqc.tsv"):
            self.assertTrue(os.path.getsize(os.path.join(self.top, "results", name)) > 0, name)

    def test_summary_gives_the_status_and_the_reason(self):
        rows = {row["genome"]: row for row in self.first_rows}
        self.assertEqual(sorted(rows), sorted(self.good + ["bad"]))
        bad = rows.pop("bad")
        self.assertEqual(bad["status"], "failed")
        self.assertIn(f"{self.bad}:3: invalid character '-'", bad["reason"])
        self.assertEqual(bad["predictions"], "NA")
        self.assertEqual({(row["status"], row["reason"]) for row in rows.values()}, {("ok", "")})
        self.assertEqual(rows["lambda_copy"]["predictions"], rows["lambda"]["predictions"])

    def test_skipped_files_are_listed_with_the_reason(self):
        listed = tsv_rows(read(os.path.join(self.top, "results", "skipped.tsv")))
        self.assertEqual(sorted(os.path.basename(row["path"]) for row in listed), sorted(self.SKIPPED))
        for row in listed:
            with self.subTest(path=row["path"]):
                self.assertIn(self.SKIPPED[os.path.basename(row["path"])], row["reason"])
                self.assertIn(f"skipped: {row['path']}: {row['reason']}", self.first.stderr)

    def test_mended_genome_is_scanned_on_the_next_run(self):
        self.assertEqual(self.mended.returncode, 0, self.mended.stderr)
        rows = {row["genome"]: row for row in summary_rows(self.top)}
        self.assertEqual({row["status"] for row in rows.values()}, {"ok"})
        self.assertEqual(rows["bad"]["predictions"], rows["lambda"]["predictions"])
        self.assertEqual(read(os.path.join(self.top, "results", "bad", "bad.tsv")),
                         direct_scan(self.bad, "--format", "tsv"))


class OtherFailures(unittest.TestCase):
    """A file that cannot be read and a gene file of other records fail their
    genome alone too, in a batch of several genomes and in batches of one
    (whose composition is counted another way)."""

    def test_unreadable_file_and_foreign_genes(self):
        for batch_letters in ("100000000", "0"):
            with self.subTest(batch_letters=batch_letters):
                self.check_failures(batch_letters)

    def check_failures(self, batch_letters):
        top = tempfile.mkdtemp(prefix="quvel-workflow-")
        self.addCleanup(shutil.rmtree, top)
        paths = make_genomes(os.path.join(top, "genomes"))
        with open(paths["mg1655_300k"], "rb") as packed:
            data = packed.read()
        with open(os.path.join(top, "genomes", "cut.fa.gz"), "wb") as cut:
            cut.write(data[:len(data) // 2])
        with open(os.path.join(top, "foreign.gff3"), "w", encoding="utf-8") as genes:
            genes.write(LAMBDA_GENES.replace("NC_001416.1", "elsewhere"))
        with open(os.path.join(top, "samples.tsv"), "w", encoding="utf-8") as sheet:
            sheet.write("good\tgenomes/lambda.fasta\n"
                        "cut\tgenomes/cut.fa.gz\n"
                        "foreign\tgenomes/lambda.fasta\tforeign.gff3\n")
        result = snakemake(top, "--cores", "2", config=["samples=samples.tsv", f"batch_letters={batch_letters}"])
        self.assertNotEqual(result.returncode, 0)
        rows = {row["genome"]: row for row in summary_rows(top)}
        expected = {"good": ("ok", ""), "cut": ("failed", "cut.fa.gz"),
                    "foreign": ("failed", "no record 'elsewhere'")}
        if not has_genes_option():
            expected["foreign"] = ("ok", "")
        for name, (status, reason) in expected.items():
            with self.subTest(genome=name):
                self.assertEqual(rows[name]["status"], status)
                self.assertIn(reason, rows[name]["reason"])
                self.assertEqual(os.path.exists(os.path.join(top, "results", name, name + ".tsv")), status == "ok")


class LargeBatch(unittest.TestCase):
    def test_a_batch_of_400_genomes_has_room(self):
        """Their list, about 250 kB, would not fit on a command line."""
        top = tempfile.mkdtemp(prefix="quvel-workflow-")
        self.addCleanup(shutil.rmtree, top)
        folder = os.path.join(top, "genomes")
        os.makedirs(folder)
        piece = "".join(read(os.path.join(SOURCE, "examples", "lambda.fasta")).splitlines(True)[:30])
        names = [f"Escherichia_phage_lambda_piece_number_{number:04d}" for number in range(400)]
        for name in names:
            with open(os.path.join(folder, name + ".fasta"), "w", encoding="utf-8") as stream:
                stream.write(piece)
        result = snakemake(top, "--cores", "4", config=["genomes=genomes", "threads=4", "batch_letters=1000000000"])
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])
        self.assertEqual(result.stderr.count("\nrule scan_"), 1)
        self.assertEqual([(row["genome"], row["status"]) for row in summary_rows(top)],
                         [(name, "ok") for name in names])


def shared_genome(name):
    """A genome of the shared data folder beside the checkout (or above it)."""
    folder = SOURCE
    while True:
        path = os.path.join(folder, "shared", "data", name)
        if os.path.isfile(path):
            return path
        if os.path.dirname(folder) == folder:
            return None
        folder = os.path.dirname(folder)


def write_random_genome(path, letters, gc, seed):
    """i.i.d. letters of G+C content gc (in steps of 1/256), 80 a line."""
    rng = random.Random(seed)
    gc_bytes = round(256 * gc)
    table = bytes((b"GC"[b % 2] if b < gc_bytes else b"AT"[b % 2]) for b in range(256))
    sequence = rng.randbytes(letters).translate(table)
    with open(path, "wb") as stream:
        stream.write(b">random\n" + b"\n".join(sequence[i:i + 80] for i in range(0, letters, 80)) + b"\n")


class ChanceRun(unittest.TestCase):
    """Random genomes of 30% and 70% G+C beside MG1655, at max_fp 0.03: the
    random ones sit near chance, MG1655 above them (excess here 1.42 for 30%,
    0.53 for 70%, 2.41 for MG1655).

    At the default threshold alone quvel-scan's figures put MG1655 at chance
    (643 predictions, 661.5 expected), so the run keeps the strong ones. The
    band around 1 is wide because quvel-scan's chance figure is off for
    i.i.d. sequence far from 50% G+C: about twice what 70% gives (excess 0.51
    and 0.61 on two 20 Mbp sequences at the default threshold), and below
    what 30% gives at strict max_fp (1.9 at 0.01 on 8 Mbp)."""

    RANDOM = {"random30": (8_000_000, 0.3, 30), "random70": (20_000_000, 0.7, 70)}

    @classmethod
    def setUpClass(cls):
        cls.mg1655 = shared_genome("ecoli_K12_MG1655.fasta")
        if cls.mg1655 is None:
            raise unittest.SkipTest("no shared/data/ecoli_K12_MG1655.fasta beside the checkout")
        cls.top = tempfile.mkdtemp(prefix="quvel-workflow-")
        with open(os.path.join(cls.top, "samples.tsv"), "w", encoding="utf-8") as sheet:
            sheet.write(f"MG1655\t{cls.mg1655}\n")
            for name, (letters, gc, seed) in cls.RANDOM.items():
                write_random_genome(os.path.join(cls.top, name + ".fa"), letters, gc, seed)
                sheet.write(f"{name}\t{name}.fa\n")
        cls.outcome = snakemake(cls.top, "--cores", "4", config=["samples=samples.tsv", "max_fp=0.03", "threads=4"])
        cls.rows = {row["genome"]: row for row in summary_rows(cls.top)} if cls.outcome.returncode == 0 else {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def test_random_genomes_sit_near_chance_and_mg1655_above(self):
        self.assertEqual(self.outcome.returncode, 0, self.outcome.stderr)
        excess = {name: float(row["excess"]) for name, row in self.rows.items()}
        for name in self.RANDOM:
            with self.subTest(genome=name):
                self.assertTrue(0.4 < excess[name] < 2.0, excess)
        self.assertGreater(excess["MG1655"], 2.0, excess)
        self.assertGreater(excess["MG1655"], max(excess[name] for name in self.RANDOM), excess)

    def test_chance_columns_come_from_quvel_scans_line(self):
        self.assertEqual(self.outcome.returncode, 0, self.outcome.stderr)
        for name, row in self.rows.items():
            with self.subTest(genome=name):
                with open(os.path.join(self.top, "results", name, name + ".tsv"), encoding="utf-8") as table:
                    line = next(line for line in table if line.startswith("# chance:"))
                figures = dict(pair.split("=") for pair in line.split(":", 1)[1].split())
                expected, scanned = float(figures["expected"]), int(figures["scanned_letters"])
                self.assertEqual(scanned, 2 * int(row["letters"]))
                self.assertAlmostEqual(float(row["expected_chance"]), expected, places=1)
                self.assertAlmostEqual(float(row["excess"]), int(row["predictions"]) / expected, places=3)
                for rate in ("0.1", "1"):
                    # max_fp 0.03 cuts before either rate: chance is the run's own figure
                    self.assertAlmostEqual(float(row["chance_at_fp_" + rate]), expected, places=1)
                    self.assertEqual(row["at_fp_" + rate], row["predictions"])

    def test_plot_labels_the_genomes_and_the_chance_line(self):
        self.assertEqual(self.outcome.returncode, 0, self.outcome.stderr)
        root = ElementTree.parse(os.path.join(self.top, "results", "summary.svg")).getroot()
        texts = {"".join(element.itertext()).strip() for element in root.iter("{http://www.w3.org/2000/svg}text")}
        self.assertTrue({"MG1655", "random30", "random70", "chance"} <= texts, texts)
        with open(os.path.join(self.top, "results", "summary.png"), "rb") as png:
            head = png.read(24)
        # the PNG is the same drawing: its header's width and height are the SVG's
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")),
                         (int(root.get("width")), int(root.get("height"))))


class SlurmStatusScript(unittest.TestCase):
    """The profile's status.py against the answers of squeue, scontrol and
    sacct (None: the command failed)."""

    CASES = [
        # squeue, scontrol show job, scontrol ping, sacct -> printed, exit status
        ("RUNNING\n", None, None, None, "running", 0),
        ("PENDING\n", None, None, None, "running", 0),
        ("", "JobId=7 JobState=COMPLETED Reason=None", None, None, "success", 0),
        ("", "JobId=7 JobState=OUT_OF_MEMORY Reason=None", None, None, "failed", 0),
        (None, None, "Slurmctld(primary) at vm is UP", "COMPLETED\n", "success", 0),
        (None, None, "Slurmctld(primary) at vm is UP", "CANCELLED by 0\n", "failed", 0),
        (None, None, "Slurmctld(primary) at vm is UP", "", "failed", 0),
        (None, None, None, None, "", 1),
    ]

    def test_answers(self):
        loader = importlib.machinery.SourceFileLoader(
            "slurm_status", os.path.join(SOURCE, "workflow", "profiles", "slurm", "status.py"))
        status = types.ModuleType(loader.name)
        loader.exec_module(status)
        status.PAUSE_SECONDS = 0
        for squeue, job, ping, sacct, printed, code in self.CASES:
            answers = {"squeue": squeue, "show": job, "ping": ping, "sacct": sacct}
            asked = []

            def ask(command):
                asked.append(command)
                return answers[next(word for word in ("squeue", "sacct", "show", "ping") if word in command)]

            status.ask = ask
            out, err = io.StringIO(), io.StringIO()
            with self.subTest(squeue=squeue, job=job, sacct=sacct), contextlib.redirect_stdout(out), \
                    contextlib.redirect_stderr(err):
                exit_status = status.main(["7;cluster"])
                self.assertEqual((out.getvalue().strip(), exit_status), (printed, code))
                self.assertTrue(all("7" in command for command in asked if "ping" not in command), asked)


class ClusterProfileAndErrors(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="quvel-workflow-")
        self.paths = make_genomes(os.path.join(self.top, "genomes"))

    def tearDown(self):
        shutil.rmtree(self.top)

    def test_slurm_profile_dry_run_plans_every_job(self):
        profile = os.path.join(SOURCE, "workflow", "profiles", "slurm")
        result = snakemake(self.top, "--profile", profile, "--dry-run", config=["genomes=genomes"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("slurm_account=", result.stdout)
        for name, path in self.paths.items():
            self.assertIn(path, result.stdout, f"{name} is in no planned job")
        self.assertIn("results/summary.svg", result.stdout)

    def test_bad_configurations_are_refused(self):
        os.makedirs(os.path.join(self.top, "empty"))
        os.makedirs(os.path.join(self.top, "odd"))
        shutil.copyfile(self.paths["lambda"], os.path.join(self.top, "odd", "a b.fa"))
        shutil.copyfile(self.paths["lambda"], os.path.join(self.top, "genomes", "lambda.fa.gz"))
        for folder, name in (("clash", "summary.tsv.fa"), ("one", "lambda.fa")):
            os.makedirs(os.path.join(self.top, folder))
            shutil.copyfile(self.paths["lambda"], os.path.join(self.top, folder, name))
        cases = [
            ([], "no input"),
            (["genomes=empty"], "no FASTA file"),
            (["genomes=missing"], "is not a folder"),
            (["genomes=genomes", "samples=sheet.tsv"], "not both"),
            (["genomes=genomes"], "given twice"),
            (["genomes=odd"], "genome name 'a b'"),
            (["samples=genomes/lambda.fasta"], "expected genome, path"),
            (["genomes=clash"], "genome name summary.tsv (from clash/summary.tsv.fa) would clash with results/summary.tsv"),
            (["genomes=one", "strand=sideways"], "strand: sideways is not one of both, plus, minus"),
            (["genomes=one", "max_fp=0"], "max_fp: 0 is not above 0"),
            (["genomes=one", "max_fp=few"], "max_fp: few is not a number"),
            (["genomes=one", "circular=maybe"], "circular: 'maybe' is not yes or no"),
            (["genomes=one", "extra_args=--threshold 2"], "--threshold is set by the workflow: threshold"),
            (["genomes=one", "extra_args=-t2"], "--threshold is set by the workflow"),
            (["genomes=one", "extra_args=--nope"], "quvel-scan has no option --nope"),
            (["genomes=one", "extra_args=more.fa"], "'more.fa' is not an option of quvel-scan"),
            (["genomes=one", "extra_args=--min-distance"], "--min-distance needs a value"),
        ]
        for config, message in cases:
            with self.subTest(config=config):
                result = snakemake(self.top, "--cores", "1", "--dry-run", config=config)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stdout + result.stderr)


if __name__ == "__main__":
    if SOURCE is None:
        sys.exit(__doc__)
    if shutil.which("snakemake") is None:
        if os.environ.get("CI"):
            sys.exit("snakemake is not installed")
        print("snakemake is not installed: skipped")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
