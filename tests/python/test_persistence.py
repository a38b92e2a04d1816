"""Databases on disk."""

import subprocess
import sys

import pytest

import kelvara

V = [1.0, 0.0, 0.0]


def test_reopen_keeps_records_and_settings(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3, metric="cosine", m=32, ef_search=40)
    db.set("a", V, {"k": 1})
    db.close()
    again = kelvara.open(path, m=8)  # graph settings of an existing file stay
    assert again.get("a") == {"id": "a", "vector": V, "metadata": {"k": 1}}
    assert again.dimensions == 3 and again.ef_search == 40
    assert again.search([0.0, 2.0, 0.0], 1)[0]["distance"] == pytest.approx(1.0)  # cosine
    again.close()
    with pytest.raises(ValueError, match="^Cannot open existing single-vector database with multi_vector=True$"):
        kelvara.open(path, multi_vector=True)


@pytest.mark.parametrize("kwargs, message", [
    (dict(dimensions=7), "dimensions=7 conflicts with the existing database's dimensions=3"),
    (dict(metric="l2"), "metric='l2' conflicts with the existing database's metric='cosine'"),
    (dict(metric="DOT", dimensions=3), "metric='DOT' conflicts with the existing database's metric='cosine'"),
    (dict(dimensions=3, metric="Cosine"), None),
    (dict(), None),
])
def test_reopen_with_other_dimensions_or_metric(tmp_path, kwargs, message):
    path = str(tmp_path / "db")
    kelvara.open(path, dimensions=3, metric="cosine").close()
    if message is None:
        db = kelvara.open(path, **kwargs)
        assert repr(db) == f"<kelvara.VectorDatabase path={path!r} dimensions=3 metric='cosine' count=0>"
        db.close()
        return
    with pytest.raises(ValueError) as e:
        kelvara.open(path, **kwargs)
    assert str(e.value) == message
    kelvara.open(path).close()  # the refused open released the file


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


def test_db_and_db_kelv_share_their_collections(tmp_path):
    # Both paths name one database; its collections live in the directory
    # "db" beside the data file (not under the file "db.kelv").
    db = kelvara.open(str(tmp_path / "db.kelv"), dimensions=3)
    db.collection("c").set("x", V)
    assert db.collection("c").stats()["path"] == str(tmp_path / "db" / "collections" / "c")
    db.close()
    again = kelvara.open(str(tmp_path / "db"))
    assert again.collections() == ["c"] and again.collection("c").get("x")["vector"] == V
    again.close()
