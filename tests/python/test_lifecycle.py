"""Durability and lifecycle of persistent databases and their collections."""
import os
import subprocess
import sys
import textwrap

import pytest

import kelvara

V = [1.0, 2.0, 3.0]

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


# Every call that reaches the data of a database.
CALLS = {
    "set": lambda d: d.set("b", V),
    "set keyword lists": lambda d: d.set(ids=["b"], vectors=[V]),
    "set items": lambda d: d.set([{"id": "b", "vector": V}]),
    "set items with text": lambda d: d.set([{"id": "b", "vector": V, "text": "t"}]),
    "delete": lambda d: d.delete("a"),
    "delete_by_filter": lambda d: d.delete_by_filter({"$and": []}),
    "update": lambda d: d.update("a", metadata={"k": 1}),
    "get": lambda d: d.get("a"),
    "get_batch": lambda d: d.get_batch(["a"]),
    "exists": lambda d: d.exists("a"),
    "in": lambda d: "a" in d,
    "len": len,
    "bool": bool,
    "iter": iter,
    "ids": lambda d: d.ids(),
    "items": lambda d: d.items(),
    "count": lambda d: d.count(),
    "count filtered": lambda d: d.count({"k": 1}),
    "is_empty": lambda d: d.is_empty(),
    "stats": lambda d: d.stats(),
    "ef_search": lambda d: d.ef_search,
    "set ef_search": lambda d: setattr(d, "ef_search", 10),
    "search": lambda d: d.search(V, 1),
    "search_batch": lambda d: d.search_batch([V], 1),
    "timing": lambda d: d._debug_search_timing(V, 1, 1),
    "enable_text_search": lambda d: d.enable_text_search(),
    "has_text_search": lambda d: d.has_text_search(),
    "search_text": lambda d: d.search_text("t", 1),
    "search_hybrid": lambda d: d.search_hybrid(V, "t"),
    "collection": lambda d: d.collection("other"),
    "collections": lambda d: d.collections(),
    "delete_collection": lambda d: d.delete_collection("c"),
    "flush": lambda d: d.flush(),
    "compact": lambda d: d.compact(),
    "optimize": lambda d: d.optimize(),
    "enter": lambda d: d.__enter__(),
}


def test_every_call_on_a_closed_database_raises(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3)
    db.set(ids=["a", "x"], vectors=[V, V])
    coll = db.collection("c")
    coll.set("x", V)
    unfinished = iter(db)
    next(unfinished)
    db.close()
    db.close()  # twice is harmless
    db.__exit__(None, None, None)  # and so is leaving a with block around close()
    open_db = kelvara.open(str(tmp_path / "other"), dimensions=3)
    # The parent closed its collection too; both refuse everything.
    for target in (db, coll):
        for name, call in CALLS.items():
            with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
                call(target)
        for merge in (lambda: target.merge_from(open_db), lambda: open_db.merge_from(target)):
            with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
                merge()
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
        next(unfinished)
    # What the object itself holds is still there.
    assert db.dimensions == 3 and repr(db) == f"<kelvara.VectorDatabase path={path!r} dimensions=3 closed>"
    # Everything written before close() is on disk, in the collection too.
    again = kelvara.open(path)
    assert sorted(again.ids()) == ["a", "x"] and again.collection("c").get("x")["vector"] == V
    again.close()


def test_a_close_that_cannot_flush_still_closes_everything(tmp_path):
    # A file-size limit below the data file's: close() cannot write its
    # checkpoint. It raises, and the database and its collection are closed
    # all the same; the log hands every write to the next open.
    path = str(tmp_path / "db")
    child = run_child(f"""
        import os, resource, signal, kelvara
        db = kelvara.open({path!r}, dimensions=2)
        coll = db.collection("c")
        db.set([{{"id": f"r{{i}}", "vector": [i, 1]}} for i in range(150)])
        coll.set([{{"id": f"c{{i}}", "vector": [1, i]}} for i in range(150)])
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        try:
            db.close()
        except RuntimeError as e:
            assert "File too large" in str(e), str(e)
        else:
            raise SystemExit("close() did not fail")
        for target in (db, coll):
            for call in (lambda: target.set("late", [0, 0]), lambda: len(target), target.flush):
                try:
                    call()
                except RuntimeError as e:
                    assert str(e) == "Database is closed", str(e)
                else:
                    raise SystemExit("a closed database answered")
        # The lock is free: this process opens it again.
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert len(kelvara.open({path!r})) == 150
    """)
    assert child.returncode == 0, child.stderr
    db = kelvara.open(path)
    assert len(db) == 150 and db.get("r149")["vector"] == [149.0, 1.0]
    coll = db.collection("c")
    assert len(coll) == 150 and coll.get("c7")["vector"] == [1.0, 7.0]
    db.close()


def test_closed_collections(tmp_path):
    db = kelvara.open(str(tmp_path / "db"), dimensions=3)
    coll = db.collection("c")
    coll.set("x", V)
    coll.close()  # on its own
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
        coll.set("y", V)
    # The parent hands out an open object again, with the records.
    reopened = db.collection("c")
    assert reopened is not coll and reopened.get("x")["vector"] == V
    assert db.collection("c") is reopened
    # A deleted collection's object is closed as well.
    db.delete_collection("c")
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
        reopened.set("y", V)


def test_multi_vector_lists_on_a_closed_database(tmp_path):
    mdb = kelvara.open(str(tmp_path / "m"), dimensions=16, multi_vector=True)
    mdb.close()
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
        mdb.set([{"id": "d", "vectors": [[1.0] * 16]}])
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
        mdb.search([[1.0] * 16], 1)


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
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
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
    db.ef_search = 1
    assert db.ef_search == 1
    db.ef_search = 77
    with pytest.raises(kelvara.InvalidArgumentError, match="^ef_search must be between 1 and 65535, got -1$"):
        db.ef_search = -1
    with pytest.raises(kelvara.InvalidArgumentError, match="^ef_search must be between 1 and 65535, got 0$"):
        db.ef_search = 0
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
