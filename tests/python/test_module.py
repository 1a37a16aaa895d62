"""The Python module against quvel-scan: the same rows, field for field, from
the same records and options; its inputs, its errors and its threads."""

import gzip
import os
import shutil
import struct
import subprocess
import threading
import time

import pytest

import quvel
from conftest import LAMBDA, MODEL, QUVEL_SCAN, run_scan, shared_genome, tsv_rows

MG1655 = shared_genome("ecoli_K12_MG1655.fasta")


def as_float32(text):
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def escaped(text):
    """A site's name or letters as the TSV writes them."""
    return "".join(f"%{ord(c):02X}" if c in ":,%" or not " " <= c <= "~" else c for c in text)


def sites_field(sites):
    if not sites:
        return "."
    return ",".join(f"{escaped(s.name)}:{escaped(s.site)}:{s.start}-{s.end}:{s.score}" for s in sites)


def window_fields_equal(p, row):
    """The fields from the window's start to its sites, as typed values."""
    for key in ("start", "end", "box10_start", "box10_end", "box10_score",
                "box35_start", "box35_end", "box35_score"):
        assert getattr(p, key) == int(row[key]), key
        assert isinstance(getattr(p, key), int)
    assert p.box10_seq == row["box10_seq"] and p.box35_seq == row["box35_seq"]
    assert sites_field(p.sites) == row["sites"]
    # The value is the single-precision number the TSV prints in shortest form.
    assert p.value == as_float32(row["value"])
    assert f"{p.fp_per_10kb:.3g}" == row["fp_per_10kb"]
    if "evalue" in row:  # a promoter's row, not a gene's
        assert f"{p.evalue:.3g}" == row["evalue"]


def assert_same_as_tsv(predictions, tsv_text):
    rows = tsv_rows(tsv_text)
    assert len(predictions) == len(rows) > 0
    for p, row in zip(predictions, rows):
        assert (p.record, p.strand, p.position, p.rank) == \
            (row["record"], row["strand"], int(row["position"]), int(row["rank"]))
        window_fields_equal(p, row)
        if "p_tss" in row:
            assert f"{p.p_tss:.3g}" == row["p_tss"]
        # as_dict holds the same fields under the TSV's column names.
        d = p.as_dict()
        assert set(d) == set(row)
        assert d["position"] == p.position and d["sites"] == [s.as_dict() for s in p.sites]


CASES = [
    # (genome, keyword arguments, quvel-scan's options)
    ("lambda", {}, []),
    ("lambda", {"strand": "minus", "threshold": -1.5, "min_distance": 100, "threads": 3},
     ["--strand", "minus", "--threshold", "-1.5", "--min-distance", "100", "-j", "3"]),
    ("lambda", {"circular": True, "max_fp": 0.5, "threads": 2}, ["--circular", "--max-fp", "0.5", "-j", "2"]),
    ("MG1655", {"threads": 1}, ["-j", "1"]),
    ("MG1655", {"threads": 8, "threshold": 0.5}, ["-j", "8", "--threshold", "0.5"]),
]


@pytest.mark.parametrize("genome,kwargs,options", CASES)
def test_scan_records_gives_quvel_scans_tsv(model, genome, kwargs, options):
    path = LAMBDA if genome == "lambda" else MG1655
    if path is None:
        pytest.skip("the MG1655 genome is not in a shared/data folder above the checkout")
    predictions = model.scan_records(quvel.read_fasta(path), **kwargs)
    assert_same_as_tsv(predictions, run_scan("-f", "tsv", *options, path).stdout)


def test_several_records_and_gzip(model, tmp_path):
    letters = quvel.read_fasta(LAMBDA)[0][1]
    text = "".join(f">part{k} some description\n{letters[k * 12000:(k + 1) * 12000]}\n" for k in range(4))
    plain = tmp_path / "parts.fa"
    plain.write_text(text)
    packed = tmp_path / "parts.fa.gz"
    packed.write_bytes(gzip.compress(text.encode()))
    records = quvel.read_fasta(packed)
    assert records == quvel.read_fasta(plain)
    assert [name for name, _ in records] == ["part0", "part1", "part2", "part3"]
    assert_same_as_tsv(model.scan_records(records, threads=4), run_scan("-f", "tsv", "-j", "4", packed).stdout)


def test_sequences_of_any_kind_give_the_same_predictions(model):
    letters = quvel.read_fasta(LAMBDA)[0][1]
    expected = [p.as_dict() for p in model.scan(letters)]
    assert expected
    lined = "\n".join(letters[i:i + 60] for i in range(0, len(letters), 60))
    for sequence in (letters.encode(), bytearray(letters.encode()), lined):
        assert [p.as_dict() for p in model.scan(sequence)] == expected
    assert {p.record for p in model.scan(letters, name="chr")} == {"chr"}
    assert "position=" in repr(model.scan(letters)[0])


def test_biopython_records_and_sequences(model):
    SeqIO = pytest.importorskip("Bio.SeqIO")
    bio = list(SeqIO.parse(str(LAMBDA), "fasta"))
    expected = [p.as_dict() for p in model.scan_records(quvel.read_fasta(LAMBDA))]
    assert [p.as_dict() for p in model.scan_records(bio)] == expected
    assert [p.as_dict() for p in model.scan(bio[0].seq, name=bio[0].id)] == expected


def test_gene_mode_gives_quvel_scans_rows(model, tmp_path):
    letters = quvel.read_fasta(LAMBDA)[0][1]
    # Genes on both strands, one near each end, one with its region clipped to nothing.
    genes = [("cI", 37227, 37940, "-"), ("cro", 38041, 38241, "+"), ("head", 20, 400, "+"),
             ("tail", 48000, 48490, "-"), ("edge", 1, 10, "-")]
    bed = tmp_path / "genes.bed"
    bed.write_text("".join(f"NC_001416.1\t{s - 1}\t{e}\t{g}\t0\t{st}\n" for g, s, e, st in genes))
    from_tuples = model.scan_genes(letters, genes, name="NC_001416.1", upstream=200, downstream=40)
    from_file = model.scan_genes(letters, bed, name="NC_001416.1", upstream=200, downstream=40)
    assert [r.as_dict() for r in from_file] == [r.as_dict() for r in from_tuples]
    rows = tsv_rows(run_scan("--genes", bed, "-f", "tsv", "--upstream", "200", "--downstream", "40",
                             LAMBDA).stdout)
    assert len(rows) == len(from_tuples) == len(genes)
    for r, row in zip(from_tuples, rows):
        assert set(r.as_dict()) == set(row)
        assert (r.gene, r.record, r.gene_strand, r.gene_start, r.gene_end) == \
            (row["gene"], row["record"], row["gene_strand"], int(row["gene_start"]), int(row["gene_end"]))
        if row["position"] == ".":
            assert not r.found and r.position is None and r.sites is None
            continue
        assert r.found and (r.position, r.distance) == (int(row["position"]), int(row["distance"]))
        assert f"{r.p_region:.3g}" == row["p_region"] and f"{r.q_value:.3g}" == row["q_value"]
        window_fields_equal(r, row)
    assert any(not r.found for r in from_tuples) and sum(r.found for r in from_tuples) >= 3


def scan_message(*args):
    """quvel-scan's one-line message for a wrong run, without its prefix."""
    result = run_scan(*args, check=False)
    assert result.returncode != 0
    return result.stderr.splitlines()[0].removeprefix("quvel-scan: ")


@pytest.mark.parametrize("kwargs,options", [
    ({"strand": "up"}, ["--strand", "up"]),
    ({"threads": 0}, ["--threads", "0"]),
    ({"threads": 5000}, ["--threads", "5000"]),
    ({"min_distance": -1}, ["--min-distance", "-1"]),
    ({"max_fp": -0.5}, ["--max-fp", "-0.5"]),
    ({"threshold": float("inf")}, ["--threshold", "inf"]),
])
def test_bad_options_raise_quvel_scans_message(model, kwargs, options):
    with pytest.raises(ValueError) as raised:
        model.scan("ACGT" * 50, **kwargs)
    assert str(raised.value) == scan_message(*options, LAMBDA)


@pytest.mark.parametrize("sequence,message", [
    ("ACGTNNacgt-ACGT", "invalid character '-' in the sequence of 'sequence' at offset 10"),
    ("ACGT1", "invalid character '1' in the sequence of 'sequence' at offset 4"),
    ("ACG\x00T", "invalid character 0x00 in the sequence of 'sequence' at offset 3"),
    ("ACGTÄ", "invalid character 0xC3 in the sequence of 'sequence' at offset 4"),
    (" \n\t", "record 'sequence' has no sequence"),
    ("", "record 'sequence' has no sequence"),
])
def test_bad_letters_raise_value_error(model, sequence, message):
    with pytest.raises(ValueError) as raised:
        model.scan(sequence)
    assert str(raised.value) == message


def test_bad_records_files_and_models(model, tmp_path):
    with pytest.raises(ValueError, match="^duplicate record name 'a'$"):
        model.scan_records([("a", "ACGT" * 30), ("a", "ACGT" * 30)])
    with pytest.raises(TypeError):
        model.scan("ACGT" * 30, threads=2.5)
    with pytest.raises(ValueError, match="invalid feature span"):
        model.scan_genes("ACGT" * 30, [("g", 50, 10, "+")])
    with pytest.raises(ValueError, match=r"invalid strand '\.' \(\+ or - expected\)"):
        model.scan_genes("ACGT" * 30, [("g", 10, 50, ".")])
    missing = tmp_path / "missing.fa"
    with pytest.raises(OSError) as raised:
        quvel.read_fasta(missing)
    assert str(raised.value) == f"cannot open '{missing}': No such file or directory"
    bad = tmp_path / "bad.fa"
    bad.write_text(">a\nACGT\nAC*T\n")
    with pytest.raises(ValueError) as raised:
        quvel.read_fasta(bad)
    assert str(raised.value) == scan_message(bad)
    with pytest.raises(OSError) as raised:
        quvel.Model(tmp_path)
    # The program also says where the folder came from.
    assert scan_message("--model", tmp_path, LAMBDA) == str(raised.value) + " (the folder named by --model)"
    (tmp_path / "ldfb.zel").write_text("garbage\n")
    for name in ("five.mat", "bs.list"):
        shutil.copy(MODEL / name, tmp_path / name)
    with pytest.raises(ValueError) as raised:
        quvel.Model(tmp_path)
    assert str(raised.value) == scan_message("--model", tmp_path, LAMBDA)
    with pytest.raises(ValueError) as raised:
        quvel.Model.named("nothing-of-that-name")
    assert str(raised.value) == scan_message("--model", "nothing-of-that-name", LAMBDA)


def test_shipped_models_by_name_are_quvel_scans(monkeypatch):
    names = quvel.Model.names()
    assert names[0] == "escherichia-coli" and len(names) >= 2
    monkeypatch.delenv("ZEL_DATA", raising=False)
    assert quvel.Model.default().path == quvel.Model.named(names[0]).path
    records = quvel.read_fasta(LAMBDA)
    for name in names:
        predictions = quvel.Model.named(name).scan_records(records, threshold=-1)
        assert_same_as_tsv(predictions, run_scan("--model", name, "-t", "-1", "-f", "tsv", LAMBDA).stdout)


def test_p_tss_of_a_calibrated_model(tmp_path):
    # A model with a hand-made calibration: a curve for every place and one
    # for promoters just upstream of a gene.
    for name in ("ldfb.zel", "five.mat", "bs.list"):
        shutil.copy(MODEL / name, tmp_path / name)
    (tmp_path / "p_tss.tsv").write_text("# by hand\ncurve\tvalue_from\tp_tss\n"
                                        "any\t-5\t0.1\nany\t2\t0.5\nupstream\t-20\t0.2\nupstream\t1\t0.7\n")
    calibrated = quvel.Model(tmp_path)
    predictions = calibrated.scan_records(quvel.read_fasta(LAMBDA), threshold=-1)
    assert_same_as_tsv(predictions, run_scan("--model", tmp_path, "-t", "-1", "-f", "tsv", LAMBDA).stdout)
    assert {p.p_tss for p in predictions} == {0.1, 0.5}
    assert all(p.p_tss is None for p in quvel.Model(MODEL).scan_records(quvel.read_fasta(LAMBDA)))
    genes = [("cI", 37227, 37940, "-"), ("cro", 38041, 38241, "+"), ("edge", 1, 10, "-")]
    bed = tmp_path / "genes.bed"
    bed.write_text("".join(f"NC_001416.1\t{s - 1}\t{e}\t{g}\t0\t{st}\n" for g, s, e, st in genes))
    rows = tsv_rows(run_scan("--model", tmp_path, "--genes", bed, "-f", "tsv", LAMBDA).stdout)
    found = calibrated.scan_genes(quvel.read_fasta(LAMBDA)[0][1], genes, name="NC_001416.1")
    assert [f"{r.p_tss:.3g}" for r in found] == [row["p_tss"] for row in rows] == ["0.1", "0.7", "0.2"]
    assert [set(r.as_dict()) for r in found] == [set(row) for row in rows]


def test_default_model_follows_zel_data(monkeypatch):
    monkeypatch.setenv("ZEL_DATA", str(MODEL) + "  ")
    assert quvel.Model.default().path == str(MODEL)


def test_the_same_predictions_for_any_thread_count(model):
    path = MG1655 or LAMBDA
    records = quvel.read_fasta(path)
    one = [p.as_dict() for p in model.scan_records(records, threads=1)]
    for threads in (2, 5, 16):
        assert [p.as_dict() for p in model.scan_records(records, threads=threads)] == one


def test_other_python_threads_run_during_a_scan(model):
    # Several copies of a genome: a scan long enough to see the other thread.
    letters = quvel.read_fasta(MG1655 or LAMBDA)[0][1]
    records = [(f"copy{k}", letters) for k in range(max(1, 40_000_000 // len(letters)))]
    ticks = []
    done = threading.Event()

    def scan():
        model.scan_records(records, threads=1)
        done.set()

    worker = threading.Thread(target=scan)
    started = time.perf_counter()
    worker.start()
    while not done.is_set():
        ticks.append(time.perf_counter())
    worker.join()
    took = time.perf_counter() - started
    gaps = [b - a for a, b in zip([started, *ticks], [*ticks, time.perf_counter()])]
    # Held through the search, the lock would stop this thread for the whole scan.
    assert took > 0.05 and len(ticks) > 1000
    assert max(gaps) < took / 2, (max(gaps), took)


def test_everything_public_is_documented():
    assert "quvel-scan" in quvel.__doc__
    public = [getattr(quvel, name) for name in dir(quvel) if not name.startswith("_")]
    public = [item for item in public if callable(item)]
    assert len(public) >= 5
    for item in public:
        assert item.__doc__, item
        for name in dir(item):
            if not name.startswith("_"):
                assert getattr(item, name).__doc__, f"{item.__name__}.{name}"
