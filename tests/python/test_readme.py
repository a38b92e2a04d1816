"""The README's examples run as written, and its table of files names every
file the tour leaves on disk."""

import os
import pathlib
import re
import subprocess
import sys

README = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
BLOCKS = re.findall(r"^```python\n(.*?)^```", README, re.M | re.S)


def run_block(code, cwd):
    run = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr


def shown(entry):
    """An entry of a directory as the README writes it: `name` or `name/`."""
    return entry.name + "/" if entry.is_dir() else entry.name


def test_every_python_block_runs(tmp_path):
    assert len(BLOCKS) >= 2
    for i, code in enumerate(BLOCKS):
        cwd = tmp_path / str(i)
        cwd.mkdir()
        run_block(code, cwd)


def test_the_files_table_names_what_the_tour_leaves(tmp_path):
    tour = BLOCKS[0]
    assert 'kelvara.open("fruit"' in tour
    run_block(tour, tmp_path)
    section = README.split("## Files", 1)[1].split("\n## ", 1)[0]
    rows = {m for m in re.findall(r"^\| `([^`]+)`", section, re.M)}
    assert {shown(e) for e in tmp_path.iterdir()} == rows
    named = set(re.findall(r"`([^`]+)`", section))
    for directory in (tmp_path / "fruit", tmp_path / "fruit" / "collections"):
        for entry in directory.iterdir():
            assert shown(entry) in named, entry
