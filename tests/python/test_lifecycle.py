"""Durability and lifecycle of persistent databases and their collections."""
import os
import subprocess
import sys
import textwrap

import pytest

import kelvara

V = [1.0, 2.0, 3.0]

pytestmark = pytest.mark.usefixtures("requires_persistence")


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns its completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)


def test_acknowledged_writes_survive_an_exit_without_flush(tmp_path):
    path = str(tmp_path / "db")
    child = run_child(f"""
        import os, kelvara
        db = kelvara.open({path!r}, dimensions=3)
        db.set("one", [1.0, 0.0, 0.0], {{"k": 1}})
        db.set(ids=["b1", "b2", "gone"], vectors=[[0.0, 1.0, 0.0]] * 3)
        db.set([{{"id": "item", "vector": [0.0, 0.0, 1.0], "metadata": {{"k": 5}}}}])
        db.delete("gone")
        db.update("one", metadata={{"k": 2}})
        os._exit(0)
    """)
    assert child.returncode == 0, child.stderr
    db = kelvara.open(path)
    assert sorted(db.ids()) == ["b1", "b2", "item", "one"]
    assert db.get("one") == {"id": "one", "vector": [1.0, 0.0, 0.0], "metadata": {"k": 2}}
    assert db.get("item")["metadata"] == {"k": 5}
    assert db.count({"k": 2}) == 1 and db.count({"k": 1}) == 0


def test_update_table(tmp_path):
    db = kelvara.open(str(tmp_path / "db"), dimensions=3)
    db.set(ids=["a", "b", "c"], vectors=[V] * 3, metadatas=[{"x": 1, "y": 2}, {}, {}])
    for kwargs in ({"metadata": {"k": 1}}, {"vector": V}):
        with pytest.raises(ValueError, match="^Vector with ID 'missing' not found$"):
            db.update("missing", **kwargs)
    db.update("a", metadata={"z": 3})  # replaced whole, same place
    assert db.get("a")["metadata"] == {"z": 3}
    assert list(db.ids()) == ["a", "b", "c"]
    assert db.count({"z": 3}) == 1 and db.count({"x": 1}) == 0
    db.update("a", vector=[3.0, 2.0, 1.0])  # a new vector moves it to the end
    assert list(db.ids()) == ["b", "c", "a"]
    assert db.get("a") == {"id": "a", "vector": [3.0, 2.0, 1.0], "metadata": {"z": 3}}


def test_closed_database_refuses_writes(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3)
    db.set("a", V)
    coll = db.collection("c")
    coll.set("x", V)
    db.close()
    db.close()  # twice is fine
    writes = [
        lambda d: d.set("b", V),
        lambda d: d.set(ids=["b"], vectors=[V]),
        lambda d: d.set([{"id": "b", "vector": V}]),
        lambda d: d.delete("a"),
        lambda d: d.delete_by_filter({}),
        lambda d: d.update("a", metadata={"k": 1}),
        lambda d: d.compact(),
        lambda d: d.optimize(),
    ]
    coll.close()  # a collection is closed on its own
    for target in (db, coll):
        for write in writes:
            with pytest.raises(RuntimeError, match="^Database is closed$"):
                write(target)
    # Reopen in the same process: the write before close() is there.
    again = kelvara.open(path)
    assert list(again.ids()) == ["a"]
    again.close()
    # A deleted collection's object is closed as well.
    db2 = kelvara.open(path)
    c2 = db2.collection("c")
    db2.delete_collection("c")
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        c2.set("y", V)


def test_delete_collection_drops_everything(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3)
    old = db.collection("docs")
    old.set(ids=[str(i) for i in range(150)], vectors=[[float(i), 1.0, 2.0] for i in range(150)])
    old.search(V, 1)  # builds a graph
    old.flush()
    old.set("unflushed", V)  # in the log only
    db.delete_collection("docs")
    assert db.collections() == []
    leftovers = sorted(os.listdir(tmp_path / "db" / "collections"))
    assert leftovers == [], leftovers
    fresh = db.collection("docs")
    assert fresh is not old and len(fresh) == 0 and fresh.search(V, 5) == []
    old.flush()  # the dropped object writes nothing over the new collection
    with pytest.raises(ValueError, match="^Collection 'nope' not found$"):
        db.delete_collection("nope")
    fresh.close()
    db.close()
    assert len(kelvara.open(path).collection("docs")) == 0


def test_collections(tmp_path):
    def embed(docs):
        return [[0.0, 0.0, 1.0] for _ in docs]

    db = kelvara.open(str(tmp_path / "db"), dimensions=3, embedding_fn=embed)
    assert db.collection("a") is db.collection("a")
    for bad in ("a-b", "a b", "", "../x"):
        with pytest.raises(ValueError):
            db.collection(bad)
    for good in ("é", "123", "z_9"):
        db.collection(good)
    assert db.collections() == sorted(["a", "é", "123", "z_9"])
    a = db.collection("a")
    assert a.dimensions == 3 and a.embedding_fn is embed
    a.set("doc", document="hello")
    assert a.get("doc")["vector"] == [0.0, 0.0, 1.0]
    # A collection whose store already has a dimension reports its own.
    other = tmp_path / "other"
    first = kelvara.open(str(other), dimensions=2)
    first.collection("c").set("x", [1.0, 2.0])
    first.collection("c").close()
    first.close()
    os.remove(str(other) + ".kelv")  # the parent starts anew, with another dimension
    c = kelvara.open(str(other), dimensions=5).collection("c")
    assert c.dimensions == 2 and c.stats()["dimensions"] == 2 and c.get("x")["vector"] == [1.0, 2.0]


def test_ef_search_setting(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3)
    db.ef_search = 0
    assert db.ef_search == 0
    db.ef_search = 77
    with pytest.raises(OverflowError):
        db.ef_search = -1
    with pytest.raises(ValueError):
        db.ef_search = 65536
    assert db.ef_search == 77
    db.set("a", V)
    db.close()
    assert kelvara.open(path).ef_search == 77


def test_with_block_flushes_and_passes_exceptions(tmp_path):
    path = str(tmp_path / "db")
    with pytest.raises(KeyError):
        with kelvara.open(path, dimensions=3) as db:
            db.set("a", V)
            raise KeyError("inside")
    db.close()
    assert kelvara.open(path).get("a")["vector"] == V
