import pytest

import kelvara

V = [1.0, 2.0, 3.0]


@pytest.fixture
def abc(db):
    db.set(ids=["a", "b", "c"], vectors=[V, V, V], metadatas=[{"k": 1}, {"k": 2}, {"k": 3}])
    return db


def test_update_with_text(abc):
    abc.set("t", V, {"text": "old", "k": 0})
    abc.update("t", text="new")
    assert abc.get("t")["metadata"] == {"k": 0, "text": "new"}
    abc.update("a", text="hello", metadata={"k": 9}, vector=[0.0, 0.0, 1.0])
    assert abc.get("a") == {"id": "a", "vector": [0.0, 0.0, 1.0], "metadata": {"k": 9, "text": "hello"}}
    assert list(abc.ids())[-1] == "a"  # rewritten to a new slot


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("a",), {}, ValueError, "update() requires at least one of vector, metadata, or text"),
        (("missing",), {"text": "x"}, kelvara.NotFoundError, "Vector with ID 'missing' not found"),
        (("a",), {"text": "x", "metadata": {"text": "y"}}, ValueError,
         "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"),
        (("a",), {"text": "x", "vector": [1.0]}, ValueError,
         "Vector dimension mismatch: expected 3, got 1"),
        (("a",), {"text": "x", "metadata": [1, 2]}, TypeError, None),
        ((5,), {"text": "x"}, TypeError, None),
    ],
)
def test_update_errors_change_nothing(abc, args, kwargs, exc, message):
    before = abc.items()
    with pytest.raises(exc) as e:
        abc.update(*args, **kwargs)
    if message is not None:
        assert str(e.value) == message
    assert abc.items() == before


def test_reads(abc):
    assert abc.get("zz") is None
    assert abc.get_batch([]) == []
    got = abc.get_batch(("a", "zz", "a"))
    assert got[1] is None and got[0] == got[2] == abc.get("a")
    with pytest.raises(TypeError, match="^argument 'ids': "):
        abc.get_batch("a")
    with pytest.raises(TypeError, match="^argument 'ids': "):
        abc.get_batch(["a", 1])
    assert "a" in abc and abc.exists("a") and "zz" not in abc
    with pytest.raises(TypeError):
        1 in abc  # noqa: B015
    assert abc.count() == len(abc) == 3 and abc and not abc.is_empty()
    assert abc.stats() == {"dimensions": 3, "count": 3, "path": ":memory:"}
    assert [i["id"] for i in abc.items()] == ["a", "b", "c"]


def test_delete(abc):
    assert abc.delete("zz") == 0
    assert abc.delete(["a", "a"]) == 1
    assert abc.delete([]) == 0
    with pytest.raises(TypeError):
        abc.delete(5)
    with pytest.raises(TypeError):
        abc.delete(["b", 5])
    assert sorted(abc.ids()) == ["b", "c"]
    assert abc.get("a") is None and not abc.exists("a")
    abc.set("a", V)
    assert abc.get("a")["metadata"] == {}


def test_iterators_walk_a_snapshot(abc):
    ids = abc.ids()
    records = iter(abc)
    assert next(ids) == "a" and next(records)["id"] == "a"
    abc.delete("b")
    abc.set("c", [3.0, 3.0, 3.0], {"k": 30})
    abc.set("d", V)  # written after the snapshot: not yielded
    assert list(ids) == ["c"]
    rest = list(records)
    assert [r["id"] for r in rest] == ["c"] and rest[0]["vector"] == [3.0, 3.0, 3.0]
    assert list(ids) == [] and list(records) == []
    assert [r["id"] for r in abc] == ["a", "c", "d"]


def test_iterator_outlives_its_database():
    db = kelvara.open(":memory:", dimensions=1)
    db.set(ids=["x", "y"], vectors=[[1.0], [2.0]])
    it = db.ids()
    del db
    assert list(it) == ["x", "y"]


def test_a_closed_in_memory_database_refuses_every_call(abc):
    it = abc.ids()
    abc.close()
    for call in (list, len, bool, lambda d: d.get("a"), lambda d: d.set("n", V), lambda d: d.stats(),
                 lambda d: d.search(V, 1), lambda d: d.count()):
        with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
            call(it if call is list else abc)
    abc.close()


def test_context_manager(abc):
    with abc as same:
        assert same is abc
    with pytest.raises(KeyError):
        with abc:
            raise KeyError("inside")
    assert len(abc) == 3
    assert abc.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        abc.__exit__(None, None)


def test_flush_and_optimize_in_memory(abc):
    assert abc.flush() is None
    assert abc.optimize() == 0


def test_merge_from_itself_is_refused(abc):
    with pytest.raises(kelvara.InvalidArgumentError, match="into itself"):
        abc.merge_from(abc)
    with pytest.raises(TypeError):
        abc.merge_from("other")


def test_collections_need_persistence(db):
    assert db.collections() == []
    for call in (lambda: db.collection("c"), lambda: db.delete_collection("c")):
        with pytest.raises(ValueError, match="^Collections require persistent storage$"):
            call()
    # The name is checked before persistence in collection(), after it in
    # delete_collection().
    with pytest.raises(ValueError, match="^Collection name cannot be empty$"):
        db.collection("")
    with pytest.raises(ValueError, match="^Collection name must contain only alphanumeric"):
        db.collection("a-b")
    with pytest.raises(ValueError, match="^Collections require persistent storage$"):
        db.delete_collection("a-b")


def test_text_search_surface(db):
    assert db.has_text_search() is False
    with pytest.raises(ValueError, match="^k must be at least 1, got 0$"):
        db.search_text("q", 0)
    with pytest.raises(ValueError, match=r"^alpha must be between 0.0 and 1.0, got 1.5$"):
        db.search_hybrid(V, "q", alpha=1.5)
    with pytest.raises(ValueError, match=r"^alpha must be between 0.0 and 1.0, got 2$"):
        db.search_hybrid(V, "q", alpha=2.0)
    with pytest.raises(ValueError, match=r"^alpha must be between 0.0 and 1.0, got NaN$"):
        db.search_hybrid(V, "q", alpha=float("nan"))
    with pytest.raises(ValueError, match="^rrf_k must be at least 1, got 0$"):
        db.search_hybrid(V, "q", rrf_k=0)
    with pytest.raises(ValueError, match="^query_text is required when query_vector is provided$"):
        db.search_hybrid(V)
    with pytest.raises(ValueError, match="^String query requires an embedding function"):
        db.search_hybrid("words")
    with pytest.raises(TypeError, match="^argument 'k': "):
        db.search_hybrid(V, "q", k=None)


def test_database_in_a_cycle_is_collected():
    import gc
    import weakref

    class Embedder:
        def __call__(self, docs):
            return [[0.0]] * len(docs)

    embed = Embedder()
    db = kelvara.open(":memory:", dimensions=1, embedding_fn=embed)
    embed.db = db  # db -> embed -> db
    probe = weakref.ref(embed)
    del db, embed
    gc.collect()
    assert probe() is None


def test_threads_mixing_released_and_held_interpreter_lock():
    # Batch writes, items() and get_batch() release the interpreter lock
    # around the store; single writes and deletes hold it while they wait
    # for the write lock. Together they must neither deadlock nor lose
    # writes.
    import threading

    db = kelvara.open(":memory:", dimensions=3)
    errors = []

    def run(fn):
        try:
            for i in range(200):
                fn(i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    workers = [
        lambda i: db.set(ids=[f"b{i}-{j}" for j in range(5)], vectors=[V] * 5),
        lambda i: db.set(f"s{i}", V, {"i": i}),
        lambda i: db.items() and db.get_batch([f"s{i}", "b0-0"]),
        lambda i: db.delete(f"s{i - 1}") if i else None,
        lambda i: (db.count({"i": {"$gte": 0}}), list(db.ids())),
    ]
    threads = [threading.Thread(target=run, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
    assert db.count() == 1000 + len([i for i in db.ids() if i.startswith("s")])
