"""The run's outcome from its summary: each failed genome and its reason on
standard error, and exit status 1 when any genome failed.

usage: outcome.py SUMMARY_TSV"""

import sys


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as table:
        header = table.readline().rstrip("\n").split("\t")
        rows = [dict(zip(header, line.rstrip("\n").split("\t"))) for line in table]
    failed = [row for row in rows if row["status"] != "ok"]
    for row in failed:
        print(f"failed: {row['genome']}: {row['reason']}", file=sys.stderr)
    if failed:
        print(f"{len(failed)} of {len(rows)} genomes failed (see {path}); the others have their results",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
