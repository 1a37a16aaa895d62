"""Shared set-up of the module's tests: where the built programs, the source
tree and the real genomes are (ctest passes them in the environment)."""

import atexit
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

# The nulls quvel-scan and the module keep between runs go to a folder of
# the test run's own, not the user's cache.
_CACHE = tempfile.mkdtemp(prefix="quvel-pytest-cache.")
atexit.register(shutil.rmtree, _CACHE, True)
os.environ["XDG_CACHE_HOME"] = _CACHE

SOURCE = pathlib.Path(os.environ.get("QUVEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
QUVEL_SCAN = os.environ.get("QUVEL_SCAN", "quvel-scan")
MODEL = SOURCE / "data"
LAMBDA = SOURCE / "examples" / "lambda.fasta"


def shared_genome(name):
    """A genome of the shared data folder beside the checkout (or above it)."""
    for folder in [SOURCE, *SOURCE.parents]:
        path = folder / "shared" / "data" / name
        if path.is_file():
            return path
    return None


def run_scan(*args, check=True):
    """quvel-scan with the shipped model; its completed process."""
    result = subprocess.run([QUVEL_SCAN, "-q", "--model", str(MODEL), *map(str, args)],
                            capture_output=True, text=True)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def tsv_rows(text):
    """quvel-scan's TSV as a list of dicts keyed by its header (the '#' lines
    before it left out)."""
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


@pytest.fixture(scope="session")
def model():
    import quvel
    return quvel.Model(MODEL)
