import numpy as np
import pytest

import kelvara
from conftest import requires_search

V = [1.0, 2.0, 3.0]

# (kwargs of search) -> message; the first failing check decides, before the
# query and the filter are looked at.
CHECKS = [
    (dict(k=0, ef=1, filter={"a": {"$bad": 1}}, query="not a vector"), "k must be greater than 0"),
    (dict(k=5, ef=4), "ef (4) must be >= k (5)"),
    (dict(k=1, max_distance=-0.5), "max_distance must be non-negative"),
    (dict(k=1, max_distance=-0.5, filter={"a": {"$bad": 1}}), "max_distance must be non-negative"),
]


@pytest.mark.parametrize("kwargs, message", CHECKS)
def test_search_checks(db, kwargs, message):
    kwargs = {"query": V, **kwargs}
    for method in (db.search, db.search_batch):
        args = dict(kwargs)
        args["queries" if method == db.search_batch else "query"] = args.pop("query")
        if method == db.search_batch and isinstance(args["queries"], list):
            args["queries"] = [args["queries"]]
        with pytest.raises(ValueError) as e:
            method(**args)
        assert str(e.value) == message


def test_filter_and_query_error_order(db):
    bad_filter = {"a": {"$bad": 1}}
    with pytest.raises(ValueError, match="Unknown filter operator"):
        db.search(None, 1, filter=bad_filter)
    with pytest.raises(ValueError, match="^queries must be a 2D numpy array or list of lists$"):
        db.search_batch(None, 1, filter=bad_filter)


@pytest.mark.parametrize(
    "queries, message",
    [(np.asfortranarray(np.ones((2, 3), dtype=np.float32)), "2D array must be contiguous"),
     ("abc", "queries must be a 2D numpy array or list of lists"),
     ([[1.0], "ab"], "queries must be a 2D numpy array or list of lists"),
     (5, "queries must be a 2D numpy array or list of lists")],
)
def test_batch_queries_refused(db, queries, message):
    with pytest.raises(ValueError) as e:
        db.search_batch(queries, 1)
    assert str(e.value) == message


def test_argument_types(db):
    with pytest.raises(TypeError, match="^argument 'k': "):
        db.search(V, "1")
    with pytest.raises(TypeError, match="^argument 'filter': "):
        db.search(V, 1, filter=[1])
    with pytest.raises(TypeError, match="^argument 'rerank': "):
        db.search(V, 1, rerank=1)
    with pytest.raises(TypeError, match="^argument 'n_iterations': "):
        db._debug_search_timing(V, 1, None)


@pytest.fixture
def sdb():
    db = kelvara.open(":memory:", dimensions=3)
    db.set(ids=["a", "b", "c"], vectors=[[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [3.0, 0.0, 0.0]],
           metadatas=[{"g": 1}, {"g": 2}, {"g": 1}])
    return db


@requires_search
def test_search_results(sdb):
    hits = sdb.search(np.array([0.9, 0.0, 0.0], dtype=np.float32), 2)
    assert [h["id"] for h in hits] == ["b", "a"]
    assert hits[0]["distance"] == pytest.approx(0.1, abs=1e-6)
    assert hits[0]["metadata"] == {"g": 2}
    assert [h["id"] for h in sdb.search([0.9, 0.0, 0.0], 2, filter={"g": 1})] == ["a", "c"]
    assert [h["id"] for h in sdb.search([0.0, 0.0, 0.0], 3, max_distance=1.0)] == ["a", "b"]
    assert [h["id"] for h in sdb.search([0.0, 0.0, 0.0], 3, max_distance=-1e-50)] == ["a"]
    assert sdb.search(V, 2, ef=2) and sdb.search(V, 1, max_distance=float("nan")) == []


@requires_search
def test_text_query_runs_through_the_embedding_function():
    seen = []

    def embed(docs):
        seen.append(docs)
        return [[0.0, 0.0, 0.0]]

    db = kelvara.open(":memory:", dimensions=3, embedding_fn=embed)
    db.set("a", [0.0, 0.0, 0.0])
    assert db.search("hello", 1)[0]["id"] == "a"
    assert seen == [["hello"]]


@requires_search
def test_batch_search(sdb):
    got = sdb.search_batch(np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], dtype=np.float32), 1)
    assert [[h["id"] for h in q] for q in got] == [["a"], ["c"]]
    assert sdb.search_batch([[0.0, 0.0, 0.0]], 1, filter={"g": 2})[0][0]["id"] == "b"
    assert sdb.search_batch([], 1) == []
    with pytest.raises(ValueError, match="dimension"):
        sdb.search_batch([[0.0, 0.0, 0.0], [1.0]], 1)


@requires_search
def test_lazy_graph_build_after_100_records():
    db = kelvara.open(":memory:", dimensions=2)
    rng = np.random.default_rng(1)
    vectors = rng.random((101, 2), dtype=np.float32)
    db.set(ids=[str(i) for i in range(101)], vectors=vectors.tolist())
    assert db.search(vectors[7], 1)[0]["id"] == "7"
    timing = db._debug_search_timing(vectors[7], 5)
    assert timing["n_iterations"] == 100.0
    assert set(timing) == {"search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us",
                           "overhead_per_call_us", "gil_overhead_per_call_us", "n_iterations"}
