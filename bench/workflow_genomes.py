"""Writes a seeded collection of genomes for the workflow benchmark.

usage: workflow_genomes.py FOLDER COUNT MIN_LETTERS MAX_LETTERS [SOURCE_FASTA...]

Genome lengths are uniform between MIN_LETTERS and MAX_LETTERS. Every second
genome is made of shuffled pieces (10-200 kb, either strand) of the source
genomes when any are given; the others are i.i.d. letters of a GC content
drawn between 30% and 70%. One genome in five has a second record (a tenth
of its letters), one in four is gzip-compressed. The same arguments give the
same files."""

import gzip
import random
import sys

LINE = 80
COMPLEMENT = bytes.maketrans(b"ACGTacgtNn", b"TGCAtgcaNn")


def read_fasta_letters(path):
    with open(path, "rb") as stream:
        return b"".join(line.strip() for line in stream if not line.startswith(b">")).upper()


def random_letters(rng, count, gc):
    """i.i.d. letters: each random byte maps to a letter, GC in 1/256 steps."""
    gc_bytes = round(256 * gc)
    table = bytes((b"GC"[b % 2] if b < gc_bytes else b"AT"[b % 2]) for b in range(256))
    return rng.randbytes(count).translate(table)


def shuffled_pieces(rng, count, sources):
    pieces, total = [], 0
    while total < count:
        source = rng.choice(sources)
        length = min(rng.randint(10000, 200000), count - total, len(source))
        start = rng.randrange(len(source) - length + 1)
        piece = source[start:start + length]
        if rng.random() < 0.5:
            piece = piece.translate(COMPLEMENT)[::-1]
        pieces.append(piece)
        total += length
    return b"".join(pieces)


def fasta_text(records):
    lines = []
    for name, letters in records:
        lines.append(b">" + name.encode())
        lines.extend(letters[i:i + LINE] for i in range(0, len(letters), LINE))
    return b"\n".join(lines) + b"\n"


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    folder, count, low, high = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    sources = [read_fasta_letters(path) for path in sys.argv[5:]]
    rng = random.Random(20261224)
    for number in range(count):
        name = f"genome{number:04d}"
        letters = rng.randint(low, high)
        if sources and number % 2 == 0:
            sequence = shuffled_pieces(rng, letters, sources)
        else:
            sequence = random_letters(rng, letters, rng.uniform(0.3, 0.7))
        if number % 5 == 4:
            cut = len(sequence) * 9 // 10
            records = [(f"{name}_chromosome", sequence[:cut]), (f"{name}_plasmid", sequence[cut:])]
        else:
            records = [(f"{name}_chromosome", sequence)]
        text = fasta_text(records)
        if number % 4 == 3:
            with open(f"{folder}/{name}.fna.gz", "wb") as stream:
                stream.write(gzip.compress(text, compresslevel=1, mtime=0))
        else:
            with open(f"{folder}/{name}.fasta", "wb") as stream:
                stream.write(text)


if __name__ == "__main__":
    main()
