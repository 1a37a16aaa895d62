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
import statistics
import sys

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
        rows = [[fields[place] for place in places] for fields in
                (row.rstrip("\n").split("\t") for row in table if row.strip())]
    return chance, header, rows


def summarise_genome(genome):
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
        "significances": significances,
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
    if name == "median_" + SIGNIFICANCE:
        value = statistics.median(row["significances"]) if row.get("significances") else None
    else:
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


def write_plots(rows, paths):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    # Fixed ids and no date: the same summary gives the same file.
    matplotlib.rcParams["svg.hashsalt"] = "quvel-summary"
    # Text stays text: genome names can be searched and the file is smaller.
    matplotlib.rcParams["svg.fonttype"] = "none"
    scanned = [row for row in rows if row["status"] == "ok"]
    labelled = len(scanned) <= 60
    height = max(4.0, 0.18 * len(scanned) + 1.5) if labelled else 6.0
    figure, (scatter, spread) = plt.subplots(1, 2, figsize=(12, height), gridspec_kw={"width_ratios": [1, 1.2]})

    # Excess over chance: 1 is what random sequence of the genome's
    # composition gives, whatever its G+C.
    placed = [row for row in scanned if row.get("excess")]
    scatter.scatter([100 * row["gc"] for row in placed], [row["excess"] for row in placed], s=14,
                    color="tab:blue", zorder=3)
    if labelled:
        for row in placed:
            scatter.annotate(row["genome"], (100 * row["gc"], row["excess"]), xytext=(3, 3),
                             textcoords="offset points", fontsize=7)
    scatter.axhline(1.0, color="tab:red", linewidth=1, linestyle="--")
    scatter.text(1.0, 1.0, " chance", color="tab:red", fontsize=8, va="bottom", ha="right",
                 transform=scatter.get_yaxis_transform())
    # a log scale with 1 in the middle: half and twice chance lie as far from it
    scatter.set_yscale("log")
    spread_of_excess = max([2.0] + [max(row["excess"], 1 / row["excess"]) * 1.3 for row in placed])
    scatter.set_ylim(1 / spread_of_excess, spread_of_excess)
    plain = matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}")
    scatter.yaxis.set_major_formatter(plain)
    scatter.yaxis.set_minor_formatter(plain)
    scatter.tick_params(axis="y", which="minor", labelsize=7)
    scatter.set_xlabel("G+C (%)")
    scatter.set_ylabel("predictions / expected by chance")
    missing = len(scanned) - len(placed)
    scatter.set_title(f"{len(placed)} genomes" + (f" ({missing} without a chance figure)" if missing else "")
                      + (f", {len(rows) - len(scanned)} failed" if len(rows) > len(scanned) else ""))
    scatter.grid(alpha=0.3)

    # The distribution as quantiles drawn in three artists whatever the number
    # of genomes (box plots cost seven each): 10-90% as a thin line, 25-75%
    # as a thick one, and the median.
    places, spans, boxes, medians = [], [], [], []
    for place, row in enumerate(scanned):
        values = [value for value in (row["significances"] or []) if value > 0]
        if values:
            deciles = statistics.quantiles(values, n=20, method="inclusive") if len(values) > 1 else [values[0]] * 19
            places.append(place)
            spans.append((deciles[1], deciles[17]))
            boxes.append((deciles[4], deciles[14]))
            medians.append(deciles[9])
    # lines thin enough for a few hundred genomes to stay apart
    thickness = min(4.0, 250 / max(1, len(scanned)))
    spread.hlines(places, [low for low, _ in spans], [high for _, high in spans], color="tab:gray",
                  linewidth=min(1.0, thickness / 2))
    spread.hlines(places, [low for low, _ in boxes], [high for _, high in boxes], color="tab:blue",
                  linewidth=thickness)
    spread.scatter(medians, places, color="black", s=2 * thickness, zorder=3)
    if medians:
        spread.set_xscale("log")
    spread.set_ylim(len(scanned) - 0.5, -0.5)
    if labelled:
        spread.set_yticks(range(len(scanned)))
        spread.set_yticklabels([row["genome"] for row in scanned], fontsize=7)
    else:
        spread.set_ylabel("genomes, by name")
        spread.set_yticks([])
    spread.set_xlabel(SIGNIFICANCE + " of the predictions: 10, 25, 50, 75, 90%")
    spread.set_title("fp_per_10kb per genome (chance hits per 10 kb at the value)")
    spread.grid(axis="x", alpha=0.3)

    figure.tight_layout()
    for path, form, metadata in zip(paths, ("svg", "png"), ({"Date": None}, {"Software": None})):
        figure.savefig(path, format=form, metadata=metadata, dpi=100)
    plt.close(figure)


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
    rows = [summarise_genome(genome) for genome in genomes]
    with_genes = any("genes" in row for row in rows)
    columns = [(name, form) for name, form in COLUMNS if with_genes or not name.startswith(("genes", "chance_genes"))]
    if not any(row.get("significances") is not None for row in rows):
        columns = [(name, form) for name, form in columns if name != "median_" + SIGNIFICANCE]
    write_table(rows, args.table, columns)
    write_multiqc(rows, args.multiqc)
    write_plots(rows, (args.svg, args.png))
    if args.skipped_table:
        write_skipped(args.skipped, args.skipped_table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
