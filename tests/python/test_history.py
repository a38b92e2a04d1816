"""Files of one history: an open never discards a log it did not replay, and
never pairs the data file with files of another database or of a later
checkpoint."""

import os
import shutil
import signal
import subprocess
import sys
import warnings
from contextlib import contextmanager

import pytest

import kelvara


@contextmanager
def warnings_as_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


def snapshot(directory):
    """Every file under `directory` with its bytes."""
    out = {}
    for root, _, files in os.walk(directory):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, directory)] = f.read()
    return out


KILLED_AFTER_FLUSH = """
import kelvara, os, signal, sys
db = kelvara.open(sys.argv[1], dimensions=2)
db.set([{"id": f"r{i}", "vector": [i, 1]} for i in range(100)])
db.flush()
db.set("late", [5, 5])
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_missing_data_file_is_refused_and_the_log_kept(tmp_path):
    path = str(tmp_path / "dk")
    subprocess.run([sys.executable, "-c", KILLED_AFTER_FLUSH, path])
    shutil.move(path + ".kelv", str(tmp_path / "saved.kelv"))
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as e:
        kelvara.open(path)
    assert str(e.value) == (
        f"The data file '{path}.kelv' is missing, but '{path}.wal' and '{path}.segments' of the database "
        "remain: restore the data file, or remove them to create a new database")
    with pytest.raises(RuntimeError, match="is missing"):
        kelvara.open(path, dimensions=2)
    assert snapshot(tmp_path) == before  # nothing created, the log not cut

    shutil.move(str(tmp_path / "saved.kelv"), path + ".kelv")
    with warnings_as_errors():
        db = kelvara.open(path)
    assert (len(db), db.dimensions) == (101, 2)
    assert db.get("late")["vector"] == [5.0, 5.0]
    db.close()


def test_leftovers_without_writes_are_nothing_to_lose(tmp_path):
    path = str(tmp_path / "db")
    kelvara.open(path, dimensions=2).close()  # a log holding only its stamp
    os.remove(path + ".kelv")
    with warnings_as_errors():
        db = kelvara.open(path, dimensions=3)
    assert (len(db), db.dimensions) == (0, 3)
    db.set("a", [1, 2, 3])
    db.close()
    assert kelvara.open(path).get("a")["vector"] == [1.0, 2.0, 3.0]


def test_a_text_index_without_its_data_file_is_refused(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=2)
    db.enable_text_search()
    db.close()
    os.remove(path + ".kelv")
    os.remove(path + ".wal")
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as e:
        kelvara.open(path)
    assert str(e.value) == (
        f"The data file '{path}.kelv' is missing, but '{path}/text_index' of the database remains: restore the "
        "data file, or remove it to create a new database")
    assert snapshot(tmp_path) == before


def fill(db, start, stop):
    db.set([{"id": f"r{i}", "vector": [float(i), 1.0]} for i in range(start, stop)])


def build_older_copy(tmp_path, open_db):
    """A database flushed with 100 records (its data file copied then) and
    again with 151."""
    path = str(tmp_path / "db")
    db = open_db(path)
    fill(db, 0, 100)
    db.flush()
    older = snapshot(tmp_path)
    fill(db, 100, 151)
    db.close()
    return path, older


def single(path):
    return kelvara.open(path, dimensions=2)


def collection(path):
    return kelvara.open(path, dimensions=2).collection("fruit")


def data_file_of(kind, path):
    return path + ".kelv" if kind == "database" else f"{path}/collections/fruit.kelv"


@pytest.mark.parametrize("kind, open_db", [("database", single), ("collection", collection)])
def test_an_older_copy_of_the_data_file_is_refused(tmp_path, kind, open_db):
    path, older = build_older_copy(tmp_path, open_db)
    data = data_file_of(kind, path)
    with open(data, "wb") as f:
        f.write(older[os.path.relpath(data, tmp_path)])
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as e:
        open_db(path)
    log = data[:-len(".kelv")] + ".wal"
    assert str(e.value) == (
        f"The data file '{data}' (checkpoint 1) is older than its write-ahead log '{log}' (checkpoint 2): "
        "restore the latest data file; opening this one would answer from stale data")
    assert snapshot(tmp_path) == before


def test_an_older_copy_of_a_multi_vector_data_file_is_refused(tmp_path):
    path = str(tmp_path / "mv")
    mv = {"repetitions": 2, "partition_bits": 2, "d_proj": 2}
    db = kelvara.open(path, dimensions=2, multi_vector=mv)
    db.set([{"id": "a", "vectors": [[1.0, 0.0], [0.0, 1.0]]}])
    db.flush()
    with open(path + ".kelv", "rb") as f:
        older = f.read()
    db.set([{"id": "b", "vectors": [[1.0, 1.0]]}])
    db.close()
    with open(path + ".kelv", "wb") as f:
        f.write(older)
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError, match=r"^The data file '.*mv\.kelv' \(checkpoint 1\) is older than its "
                                           r"write-ahead log '.*mv\.wal' \(checkpoint 2\)"):
        kelvara.open(path, multi_vector=mv)
    assert snapshot(tmp_path) == before


def test_another_databases_data_file_is_refused(tmp_path):
    path = str(tmp_path / "db")
    other = str(tmp_path / "other")
    db = kelvara.open(path, dimensions=2)
    fill(db, 0, 10)
    db.close()
    theirs = kelvara.open(other, dimensions=2)
    fill(theirs, 50, 60)
    theirs.close()
    shutil.copy(other + ".kelv", path + ".kelv")
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError, match=r"^The write-ahead log '.*db\.wal' belongs to another database \(id "
                                           r"[0-9a-f]{32}\) than the data file '.*db\.kelv' \(id [0-9a-f]{32}\): "
                                           r"restore the database's own log, or remove it$"):
        kelvara.open(path)
    assert snapshot(tmp_path) == before


def test_derived_files_of_another_database_are_rebuilt_with_a_warning(tmp_path):
    path = str(tmp_path / "db")
    other = str(tmp_path / "other")
    for p, start in [(path, 0), (other, 500)]:
        db = kelvara.open(p, dimensions=2)
        db.enable_text_search()
        db.set([{"id": f"r{i}", "vector": [float(i), 1.0], "metadata": {"text": f"word{i}"}}
                for i in range(start, start + 100)])
        db.close()
    shutil.rmtree(path + ".segments")
    shutil.copytree(other + ".segments", path + ".segments")
    shutil.rmtree(path + "/text_index")
    shutil.copytree(other + "/text_index", path + "/text_index")
    with pytest.warns(RuntimeWarning) as caught:
        db = kelvara.open(path)
    messages = [str(w.message) for w in caught]
    assert messages == [
        f"The segment directory at '{path}.segments' was set aside and the graph rebuilt from the records: "
        "it belongs to another database",
        f"The text index at '{path}/text_index' was rebuilt from the records' text: it belongs to another database",
    ]
    assert db.search([3.0, 1.0], 1)[0]["id"] == "r3"
    assert [hit["id"] for hit in db.search_text("word7", 5)] == ["r7"]
    assert db.search_text("word507", 5) == []
    db.close()
    with warnings_as_errors():
        db = kelvara.open(path)
        assert db.search([3.0, 1.0], 1)[0]["id"] == "r3"
        db.close()


def test_an_older_text_index_is_rebuilt_with_a_warning(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=2)
    db.enable_text_search()
    db.set("a", [1.0, 0.0], {"text": "apple"})
    db.flush()
    older = str(tmp_path / "older_index")
    shutil.copytree(path + "/text_index", older)
    db.set("b", [0.0, 1.0], {"text": "banana"})
    db.close()
    shutil.rmtree(path + "/text_index")
    shutil.copytree(older, path + "/text_index")
    with pytest.warns(RuntimeWarning, match=r"^The text index at '.*' was rebuilt from the records' text: it is "
                                            r"older than the data file \(committed for checkpoint 1, the data "
                                            r"file is at 2\)$"):
        db = kelvara.open(path)
    assert [hit["id"] for hit in db.search_text("banana", 5)] == ["b"]
    db.close()
