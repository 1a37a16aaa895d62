"""The packaging: the conda recipe checked as YAML and its test commands run
against a `cmake --install` prefix (conda-build is not at hand), the
citation file, and the CWL tool run by cwltool without a container."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import LAMBDA, MODEL, QUVEL_SCAN, SOURCE, run_scan

yaml = pytest.importorskip("yaml")
BUILD = pathlib.Path(os.environ.get("QUVEL_BUILD_DIR", SOURCE / "build"))


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(quvel VERSION (\S+)", text).group(1)


def rendered_recipe():
    """meta.yaml as conda-build renders it: its Jinja set lines and calls."""
    jinja2 = pytest.importorskip("jinja2")
    template = jinja2.Template((SOURCE / "packaging" / "conda" / "meta.yaml").read_text())
    text = template.render(compiler=lambda language: f"{language}-compiler",
                           pin_subpackage=lambda name, max_pin: f"{name} (pinned {max_pin})")
    return yaml.safe_load(text)


def test_recipe_tests_pass_against_an_install(tmp_path):
    recipe = rendered_recipe()
    assert recipe["package"] == {"name": "quvel", "version": project_version()}
    assert "pybind11" in recipe["requirements"]["host"] and "zlib" in recipe["requirements"]["run"]
    assert recipe["build"]["run_exports"] and recipe["about"]["summary"]
    assert subprocess.run(["bash", "-n", SOURCE / "packaging" / "conda" / "build.sh"]).returncode == 0

    prefix = tmp_path / "prefix"
    installed = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
    assert installed.returncode == 0, installed.stderr
    modules = list(prefix.glob("lib/python*/*-packages/quvel*.so"))
    assert len(modules) == 1, modules
    # The environment a conda test runs in: the prefix's programs and
    # module only, `python` the interpreter.
    shims = tmp_path / "shims"
    shims.mkdir()
    (shims / "python").symlink_to(sys.executable)
    env = {"PATH": f"{prefix / 'bin'}:{shims}:/usr/bin:/bin", "PREFIX": str(prefix),
           "PYTHONPATH": str(modules[0].parent), "HOME": str(tmp_path), "LC_ALL": "C"}
    work = tmp_path / "work"
    work.mkdir()
    commands = [f"python -c 'import {name}'" for name in recipe["test"]["imports"]]
    commands.append("python -c 'import quvel, sys; assert quvel.__file__.startswith(sys.argv[1])' " + str(prefix))
    commands += recipe["test"]["commands"]
    assert len(commands) >= 8
    for command in commands:
        result = subprocess.run(["bash", "-c", command], cwd=work, env=env, capture_output=True, text=True)
        assert result.returncode == 0, (command, result.stdout, result.stderr)


def test_citation_file():
    citation = yaml.safe_load((SOURCE / "CITATION.cff").read_text())
    assert citation["cff-version"] == "1.2.0"
    assert citation["version"] == project_version()
    assert citation["title"] and citation["message"] and citation["type"] == "software"
    assert all("name" in a or "family-names" in a for a in citation["authors"])


def test_cwl_tool_runs_quvel_scan(tmp_path):
    cwltool = shutil.which("cwltool") or ("/usr/bin/cwltool" if os.path.exists("/usr/bin/cwltool") else None)
    if cwltool is None:
        pytest.skip("cwltool not found (Debian: cwltool)")
    tool = SOURCE / "packaging" / "cwl" / "quvel-scan.cwl"
    job = tmp_path / "job.yml"
    job.write_text(yaml.safe_dump({
        "sequences": [{"class": "File", "path": str(LAMBDA)}],
        "model": {"class": "Directory", "path": str(MODEL)},
        "format": "tsv", "strand": "both", "threshold": 0.2, "threads": 2,
        "output_name": "lambda.tsv",
    }))
    env = dict(os.environ, PATH=f"{pathlib.Path(QUVEL_SCAN).parent}:{os.environ.get('PATH', '')}")
    result = subprocess.run([cwltool, "--no-container", "--quiet", "--outdir", tmp_path / "out", tool, job],
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    output = (tmp_path / "out" / "lambda.tsv").read_text()
    assert output == run_scan("-f", "tsv", "-j", "2", LAMBDA).stdout
    assert "prediction" in (tmp_path / "out" / "quvel-scan.log").read_text()
