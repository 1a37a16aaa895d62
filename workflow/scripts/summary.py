"""The collection's summary: one row per genome from its composition table and
quvel-scan TSV, and a plot of it (predictions per 10 kb against GC, and the
prediction values of each genome) as SVG.

The TSV columns are found by name, so columns quvel-scan adds do not matter;
the median significance is given where the TSVs have fp_per_10kb."""

import argparse
import os
import statistics
import sys

SIGNIFICANCE = "fp_per_10kb"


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


def read_predictions(path):
    """Strands, values and, where the column exists, significances."""
    with open(path, encoding="utf-8") as table:
        line = table.readline()
        while line.startswith("#"):  # the run's comment lines before the header
            line = table.readline()
        header = line.rstrip("\n").split("\t")
        strand, value = header.index("strand"), header.index("value")
        significance = header.index(SIGNIFICANCE) if SIGNIFICANCE in header else None
        strands, values, significances = [], [], []
        for row in table:
            fields = row.rstrip("\n").split("\t")
            strands.append(fields[strand])
            values.append(float(fields[value]))
            if significance is not None:
                significances.append(float(fields[significance]))
    return strands, values, (significances if significance is not None else None)


def summarise(results, names):
    rows = []
    for name in names:
        records, letters, gc = read_composition(os.path.join(results, name, name + ".composition.tsv"))
        strands, values, significances = read_predictions(os.path.join(results, name, name + ".tsv"))
        plus, minus = strands.count("+"), strands.count("-")
        rows.append({
            "genome": name,
            "records": records,
            "letters": letters,
            "gc": gc / letters if letters else 0.0,
            "plus": plus,
            "minus": minus,
            # per 10 kb of one strand: both strands' predictions over twice the letters
            "per_10kb": (plus + minus) * 10000 / (2 * letters) if letters else 0.0,
            "significances": significances,
            "values": values,
        })
    return rows


def write_table(rows, path):
    with_significance = any(row["significances"] is not None for row in rows)
    columns = ["genome", "records", "letters", "gc", "plus", "minus", "predictions", "per_10kb"]
    if with_significance:
        columns.append("median_" + SIGNIFICANCE)
    with open(path, "w", encoding="utf-8") as table:
        table.write("\t".join(columns) + "\n")
        for row in rows:
            fields = [row["genome"], str(row["records"]), str(row["letters"]), f"{row['gc']:.4f}",
                      str(row["plus"]), str(row["minus"]), str(row["plus"] + row["minus"]), f"{row['per_10kb']:.4f}"]
            if with_significance:
                fields.append(f"{statistics.median(row['significances']):.4g}" if row["significances"] else "NA")
            table.write("\t".join(fields) + "\n")


def write_plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # Fixed ids and no date: the same summary gives the same file.
    matplotlib.rcParams["svg.hashsalt"] = "quvel-summary"
    # Text stays text: genome names can be searched and the file is smaller.
    matplotlib.rcParams["svg.fonttype"] = "none"
    labelled = len(rows) <= 60
    height = max(4.0, 0.18 * len(rows) + 1.5) if labelled else 6.0
    figure, (scatter, values) = plt.subplots(1, 2, figsize=(12, height), gridspec_kw={"width_ratios": [1, 1.2]})

    scatter.scatter([100 * row["gc"] for row in rows], [row["per_10kb"] for row in rows], s=14, color="tab:blue")
    scatter.set_xlabel("GC (%)")
    scatter.set_ylabel("predictions per 10 kb of one strand")
    scatter.set_ylim(bottom=0)
    scatter.set_title(f"{len(rows)} genomes")
    scatter.grid(alpha=0.3)

    # The distribution as quantiles drawn in three artists whatever the number
    # of genomes (box plots cost seven each): 10-90% as a thin line, 25-75%
    # as a thick one, and the median.
    places, spans, boxes, medians = [], [], [], []
    for place, row in enumerate(rows):
        if row["values"]:
            deciles = statistics.quantiles(row["values"], n=20, method="inclusive") if len(row["values"]) > 1 \
                else [row["values"][0]] * 19
            places.append(place)
            spans.append((deciles[1], deciles[17]))
            boxes.append((deciles[4], deciles[14]))
            medians.append(deciles[9])
    # lines thin enough for a few hundred genomes to stay apart
    thickness = min(4.0, 250 / len(rows))
    values.hlines(places, [low for low, _ in spans], [high for _, high in spans], color="tab:gray",
                  linewidth=min(1.0, thickness / 2))
    values.hlines(places, [low for low, _ in boxes], [high for _, high in boxes], color="tab:blue",
                  linewidth=thickness)
    values.scatter(medians, places, color="black", s=2 * thickness, zorder=3)
    values.set_ylim(len(rows) - 0.5, -0.5)
    if labelled:
        values.set_yticks(range(len(rows)))
        values.set_yticklabels([row["genome"] for row in rows], fontsize=7)
    else:
        values.set_ylabel("genomes, by name")
        values.set_yticks([])
    values.set_xlabel("prediction value (LDF): 10, 25, 50, 75, 90%")
    values.set_title("prediction values per genome")
    values.grid(axis="x", alpha=0.3)

    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None})
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--plot", required=True)
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()
    rows = summarise(args.results, args.names)
    write_table(rows, args.table)
    write_plot(rows, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
