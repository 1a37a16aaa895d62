"""The collection's summary: one row per genome, scanned or failed, from its
status, composition table and quvel-scan TSV; the same rows as a MultiQC
custom-content table; and a plot (the excess of predictions over chance
against G+C, and the fp_per_10kb of each genome's predictions) as SVG and PNG.

The TSV columns are found by name, so columns quvel-scan adds do not matter.
What chance gives comes from the '# chance:' line quvel-scan writes above its
TSV header: the predictions expected in random sequence of the genome's
length and composition at the run's threshold (and max_fp), and the letters
scanned. Where a TSV has no such line the chance columns are NA."""

import argparse
import json
import math
import os
import statistics
import sys

# The workflow's folder stays as it was shipped: no compiled modules in it.
sys.dont_write_bytecode = True
import drawing as drawing_module  # noqa: E402

SIGNIFICANCE = "fp_per_10kb"
# Rates of fp_per_10kb at which the predictions are counted beside chance.
RATES = ("0.1", "1")
GENE_P = 0.05
PER = 10_000
NA = "NA"


def read_composition(path):
    records = letters = gc = 0
    with open(path, encoding="utf-8") as table:
        next(table)
        for row in table:
            _, row_letters, row_gc = row.rstrip("\n").split("\t")
            records += 1
            letters += int(row_letters)
            gc += int(row_gc)
    return records, letters, gc


def chance_figures(line):
    """The key=value pairs of a '# chance:' line, numbers as floats ('none'
    as None)."""
    figures = {}
    for pair in line.split(":", 1)[1].split():
        key, _, value = pair.partition("=")
        figures[key] = None if value == "none" else float(value)
    return figures


def read_table(path, wanted):
    """The chance figures (or None), the header and, per row, the fields of
    the wanted columns that the header has, of a quvel-scan TSV ('#' lines
    before the header). Only those fields are kept: a genome of random
    sequence has tens of thousands of rows."""
    chance = None
    with open(path, encoding="utf-8") as table:
        line = table.readline()
        while line.startswith("#"):
            if line.startswith("# chance:"):
                chance = chance_figures(line)
            line = table.readline()
        header = line.rstrip("\n").split("\t")
        places = [header.index(name) for name in wanted if name in header]
        # each row split only as far as the last wanted column
        splits = max(places, default=0) + 1
        rows = [[fields[place] for place in places] for fields in
                (row.rstrip("\n").split("\t", splits) for row in table if row.strip())]
    return chance, header, rows


def plotted_quantiles(significances):
    """The 10, 25, 50, 75 and 90% points of the values above 0 (the plot's
    scale is logarithmic), or None without any."""
    values = [value for value in significances if value > 0]
    if not values:
        return None
    points = statistics.quantiles(values, n=20, method="inclusive") if len(values) > 1 else [values[0]] * 19
    return [points[1], points[4], points[9], points[14], points[17]]


def summarise_genome(genome):
    """A genome's row of the summary, from its status and files; it holds
    plain values only, so that it can be kept as JSON and read back."""
    with open(genome["status"], encoding="utf-8") as stream:
        status, _, reason = stream.read().rstrip("\n").partition("\t")
    row = {"genome": genome["name"], "status": status, "reason": reason}
    if status != "ok":
        return row
    records, letters, gc = read_composition(genome["composition"])
    chance, header, predictions = read_table(genome["tsv"], ("strand", SIGNIFICANCE))
    strands = [prediction[0] for prediction in predictions]
    plus, minus = strands.count("+"), strands.count("-")
    significances = [float(prediction[1]) for prediction in predictions] \
        if SIGNIFICANCE in header else None
    row.update({
        "records": records,
        "letters": letters,
        "gc": gc / letters if letters else 0.0,
        "plus": plus,
        "minus": minus,
        "predictions": plus + minus,
        # per 10 kb of one strand: both strands' predictions over twice the letters
        "per_10kb": (plus + minus) * PER / (2 * letters) if letters else 0.0,
        "has_significance": significances is not None,
        "median_" + SIGNIFICANCE: statistics.median(significances) if significances else None,
        "quantiles": plotted_quantiles(significances or []),
    })
    if chance is not None and "expected" in chance and "scanned_letters" in chance:
        expected = chance["expected"]
        row["expected_chance"] = expected
        row["excess"] = (plus + minus) / expected if expected > 0 else None
        for rate in RATES:
            row["at_fp_" + rate] = sum(1 for value in significances if value <= float(rate)) \
                if significances is not None else None
            # no more than chance gives at the threshold (and max_fp) itself
            row["chance_at_fp_" + rate] = min(float(rate) * chance["scanned_letters"] / PER, expected)
    if genome["genes_tsv"]:
        gene_chance, gene_header, genes = read_table(genome["genes_tsv"], ("p_region",))
        if "p_region" in gene_header and genes:
            row["genes"] = len(genes)
            row["genes_p_0.05"] = sum(1 for gene in genes if float(gene[0]) <= GENE_P) / len(genes)
            expected_below = (gene_chance or {}).get("expected_below_0.05")
            row["chance_genes_p_0.05"] = expected_below / len(genes) if expected_below is not None else GENE_P
    return row


COLUMNS = [
    # name, format of a value
    ("genome", str), ("status", str), ("records", str), ("letters", str), ("gc", "{:.4f}"), ("plus", str),
    ("minus", str), ("predictions", str), ("per_10kb", "{:.4f}"), ("median_" + SIGNIFICANCE, "{:.4g}"),
    ("expected_chance", "{:.1f}"), ("excess", "{:.3f}"),
    *((name, form) for rate in RATES for name, form in (("at_fp_" + rate, str), ("chance_at_fp_" + rate, "{:.1f}"))),
    ("genes", str), ("genes_p_0.05", "{:.4f}"), ("chance_genes_p_0.05", "{:.4f}"), ("reason", str),
]


def cell(row, name, form):
    value = row.get(name)
    if value is None or value == "":
        return NA if name != "reason" else ""
    return form(value) if form is str else form.format(value)


def write_table(rows, path, columns):
    with open(path, "w", encoding="utf-8") as table:
        table.write("\t".join(name for name, _ in columns) + "\n")
        for row in rows:
            table.write("\t".join(cell(row, name, form) for name, form in columns) + "\n")


MULTIQC_HEADER = """# id: "quvel"
# section_name: "quvel promoters"
# description: "Promoters predicted by quvel-scan per genome, against what random sequence of the genome's length and composition would give (expected_chance); excess is their ratio."
# plot_type: "table"
# pconfig:
#     id: "quvel_summary"
#     namespace: "quvel"
"""
MULTIQC_COLUMNS = ("genome", "status", "letters", "gc", "predictions", "per_10kb", "expected_chance", "excess",
                   "at_fp_0.1", "chance_at_fp_0.1", "at_fp_1", "chance_at_fp_1")


def write_multiqc(rows, path):
    columns = [(name, form) for name, form in COLUMNS if name in MULTIQC_COLUMNS]
    with open(path, "w", encoding="utf-8") as table:
        table.write(MULTIQC_HEADER)
        table.write("\t".join(name for name, _ in columns) + "\n")
        for row in rows:
            table.write("\t".join(cell(row, name, form) for name, form in columns) + "\n")


def write_skipped(source, path):
    skipped = []
    if source:
        with open(source, encoding="utf-8") as stream:
            skipped = json.load(stream)
    with open(path, "w", encoding="utf-8") as table:
        table.write("path\treason\n")
        for file, reason in skipped:
            table.write(f"{file}\t{reason}\n")


class Axis:
    """Values to pixels between two places, on a log scale or a plain one."""

    def __init__(self, low, high, start, end, log=False):
        self.log = log
        self.low, self.high = (math.log10(low), math.log10(high)) if log else (low, high)
        self.start, self.end = start, end

    def place(self, value):
        value = math.log10(value) if self.log else value
        return self.start + (value - self.low) / (self.high - self.low) * (self.end - self.start)

    def ticks(self):
        """Round values within the axis: 1, 2 and 5 times powers of ten."""
        low, high = (10 ** self.low, 10 ** self.high) if self.log else (self.low, self.high)
        if self.log:
            for steps in ((1, 2, 5), (1,)):
                values = [step * 10.0 ** power for power in range(math.floor(self.low), math.ceil(self.high) + 1)
                          for step in steps]
                values = [value for value in values if low <= value <= high]
                if len(values) <= 12:
                    return values
            return values[::max(1, len(values) // 12)]
        step = 10.0 ** math.floor(math.log10((high - low) / 5))
        for factor in (1, 2, 5, 10):
            if (high - low) / (step * factor) <= 8:
                step *= factor
                break
        return [step * index for index in range(math.ceil(low / step), math.floor(high / step) + 1)]


BLUE, RED, GRAY, GRID = "#1f77b4", "#d62728", "#7f7f7f", "#e0e0e0"
# Geometry of the plot, in pixels: the width, the room above and below the
# panels, the height of a genome's row when the genomes are named.
WIDTH, TOP, BOTTOM, ROW = 1200, 40, 55, 18
LABELLED_GENOMES = 60


def write_plots(rows, paths):
    """The excess over chance against G+C, and beside it each genome's
    fp_per_10kb, to the SVG and PNG of paths."""
    scanned = [row for row in rows if row["status"] == "ok"]
    labelled = len(scanned) <= LABELLED_GENOMES
    height = max(400, ROW * len(scanned) + TOP + BOTTOM + 40) if labelled else 600
    drawing = drawing_module.Drawing(WIDTH, height)
    top, bottom = TOP, height - BOTTOM

    # Excess over chance: 1 is what random sequence of the genome's
    # composition gives, whatever its G+C.
    placed = [row for row in scanned if row.get("excess")]
    left, right = 75, 520
    gcs = [100 * row["gc"] for row in placed]
    gc_axis = Axis(min(gcs) - 3, max(gcs) + 3, left, right) if gcs else Axis(0, 100, left, right)
    # a log scale with 1 in the middle: half and twice chance lie as far from it
    spread_of_excess = max([2.0] + [max(row["excess"], 1 / row["excess"]) * 1.3 for row in placed])
    excess_axis = Axis(1 / spread_of_excess, spread_of_excess, bottom, top, log=True)
    for value in gc_axis.ticks():
        x = gc_axis.place(value)
        drawing.line(x, top, x, bottom, GRID)
        drawing.line(x, bottom, x, bottom + 4)
        drawing.text(x, bottom + 13, f"{value:g}", 10, anchor="middle")
    for value in excess_axis.ticks():
        y = excess_axis.place(value)
        drawing.line(left, y, right, y, GRID)
        drawing.line(left - 4, y, left, y)
        drawing.text(left - 6, y, f"{value:g}", 9, anchor="end")
    y = excess_axis.place(1.0)
    drawing.line(left, y, right, y, RED, 1.2, dash=True)
    # beside the panel, where no genome's name can cover it
    drawing.text(right + 3, y, "chance", 9, RED)
    for row, gc in zip(placed, gcs):
        x, y = gc_axis.place(gc), excess_axis.place(row["excess"])
        drawing.dot(x, y, 3, BLUE)
        if labelled:
            drawing.text(x + 5, y - 6, row["genome"], 9)
    drawing.rectangle(left, top, right, bottom)
    drawing.text((left + right) / 2, height - 18, "G+C (%)", 11, anchor="middle")
    drawing.text(22, (top + bottom) / 2, "predictions / expected by chance", 11, anchor="middle", vertical=True)
    missing = len(scanned) - len(placed)
    drawing.text((left + right) / 2, top - 15,
                 f"{len(placed)} genomes" + (f" ({missing} without a chance figure)" if missing else "")
                 + (f", {len(rows) - len(scanned)} failed" if len(rows) > len(scanned) else ""), 12, anchor="middle")

    # The distribution as quantiles: 10-90% as a thin line, 25-75% as a
    # thick one, and the median as a dot.
    names_width = max([drawing_module.text_width(row["genome"], 9) for row in scanned] + [0]) if labelled else 0
    left, right = 560 + max(names_width, 20), WIDTH - 20
    quantiles = [row.get("quantiles") for row in scanned]
    values = [value for points in quantiles if points for value in points]
    value_axis = Axis(min(values) / 1.3, max(values) * 1.3, left, right, log=True) if values \
        else Axis(0.001, 10, left, right, log=True)
    for value in value_axis.ticks():
        x = value_axis.place(value)
        drawing.line(x, top, x, bottom, GRID)
        drawing.line(x, bottom, x, bottom + 4)
        drawing.text(x, bottom + 13, f"{value:g}", 10, anchor="middle")
    row_height = (bottom - top) / max(1, len(scanned))
    thickness = max(1.0, min(6.0, 0.6 * row_height))
    for place, (row, points) in enumerate(zip(scanned, quantiles)):
        y = top + (place + 0.5) * row_height
        if labelled:
            drawing.text(left - 5, y, row["genome"], 9, anchor="end")
        if points:
            low, lower, median, upper, high = (value_axis.place(value) for value in points)
            drawing.line(low, y, high, y, GRAY, max(1.0, thickness / 3))
            drawing.line(lower, y, upper, y, BLUE, thickness)
            drawing.dot(median, y, max(1.0, 0.6 * thickness))
    if not labelled:
        drawing.text(left - 8, (top + bottom) / 2, "genomes, by name", 11, anchor="middle", vertical=True)
    drawing.rectangle(left, top, right, bottom)
    drawing.text((left + right) / 2, height - 18, SIGNIFICANCE + " of the predictions: 10, 25, 50, 75, 90%", 11,
                 anchor="middle")
    drawing.text((left + right) / 2, top - 15, "fp_per_10kb per genome (chance hits per 10 kb at the value)", 12,
                 anchor="middle")

    svg, png = paths
    drawing.write_svg(svg)
    drawing.write_png(png)


def kept_row(genome, kept):
    """The genome's row as its batch kept it (kept: rows of the batches read
    so far), or None where there is none for its present status."""
    path = genome.get("rows")
    if not path:
        return None
    if path not in kept:
        try:
            with open(path, encoding="utf-8") as stream:
                kept[path] = {row["genome"]: row for row in json.load(stream)}
        except (OSError, ValueError):
            kept[path] = {}
    row = kept[path].get(genome["name"])
    try:
        with open(genome["status"], encoding="utf-8") as stream:
            status, _, reason = stream.read().rstrip("\n").partition("\t")
    except OSError:
        return None
    return row if row is not None and (row["status"], row["reason"]) == (status, reason) else None


def write_rows(genomes, path):
    """The rows of a batch's genomes, for the summary to take as they are."""
    with open(path + ".new", "w", encoding="utf-8") as stream:
        json.dump([summarise_genome(genome) for genome in genomes], stream)
    os.replace(path + ".new", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--genomes", required=True, help="JSON list of the genomes and their files")
    parser.add_argument("--table", required=True)
    parser.add_argument("--svg", required=True)
    parser.add_argument("--png", required=True)
    parser.add_argument("--multiqc", required=True)
    parser.add_argument("--skipped", help="JSON list of the files left out, each [path, reason]")
    parser.add_argument("--skipped-table", help="where the table of the files left out goes")
    args = parser.parse_args()
    with open(args.genomes, encoding="utf-8") as stream:
        genomes = json.load(stream)
    kept = {}
    rows = [kept_row(genome, kept) or summarise_genome(genome) for genome in genomes]
    with_genes = any("genes" in row for row in rows)
    columns = [(name, form) for name, form in COLUMNS if with_genes or not name.startswith(("genes", "chance_genes"))]
    if not any(row.get("has_significance") for row in rows):
        columns = [(name, form) for name, form in columns if name != "median_" + SIGNIFICANCE]
    write_table(rows, args.table, columns)
    write_multiqc(rows, args.multiqc)
    write_plots(rows, (args.svg, args.png))
    if args.skipped_table:
        write_skipped(args.skipped, args.skipped_table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
