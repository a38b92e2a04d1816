"""Databases on disk. Skipped while persistent databases are not built in."""

import subprocess
import sys

import pytest

import kelvara
from conftest import requires_search

pytestmark = pytest.mark.usefixtures("requires_persistence")

V = [1.0, 0.0, 0.0]


@requires_search
def test_reopen_keeps_records_and_settings(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3, metric="cosine", m=32, ef_search=40)
    db.set("a", V, {"k": 1})
    db.close()
    again = kelvara.open(path, metric="l2", m=8, dimensions=7)
    assert again.get("a") == {"id": "a", "vector": V, "metadata": {"k": 1}}
    assert again.dimensions == 3 and again.ef_search == 40
    assert again.search([0.0, 2.0, 0.0], 1)[0]["distance"] == pytest.approx(1.0)  # cosine
    again.close()
    with pytest.raises(ValueError, match="^Cannot open existing single-vector database with multi_vector=True$"):
        kelvara.open(path, multi_vector=True)


@requires_search
def test_existing_directory_gets_every_option(tmp_path):
    # The directory exists, the data file does not: a new database with
    # the options given, not the file defaults.
    directory = tmp_path / "dir"
    directory.mkdir()
    db = kelvara.open(str(directory), dimensions=3, metric="cosine")
    db.set("a", V)
    db.close()
    again = kelvara.open(str(directory))
    assert again.search([0.0, 2.0, 0.0], 1)[0]["distance"] == pytest.approx(1.0)


def test_second_process_is_locked_out(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3)
    code = (
        "import kelvara, sys\n"
        "try:\n"
        f"    kelvara.open({path!r})\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "Database is locked by another process"
    db.close()


def test_collections(tmp_path):
    db = kelvara.open(str(tmp_path / "db"), dimensions=3)
    b = db.collection("b")
    assert db.collection("b") is b
    db.collection("a")
    assert db.collections() == ["a", "b"]
    assert b.stats()["path"].endswith("collections/b") and b.dimensions == 3
    with pytest.raises(ValueError, match="^Collection 'zz' not found$"):
        db.delete_collection("zz")
    db.delete_collection("b")
    assert db.collections() == ["a"]
