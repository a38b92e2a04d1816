import numpy as np
import pytest

import kelvara

V = [1.0, 2.0, 3.0]

# (kwargs of search) -> message. k's range is checked as it is converted,
# first; the store checks the rest of the request once, in this order, after
# the binding converted the query and the filter.
CHECKS = [
    (dict(k=0, ef=1, filter={"a": {"$bad": 1}}), "k must be at least 1, got 0"),
    (dict(k=5, ef=4), "ef (4) must be >= k (5)"),
    (dict(k=1, max_distance=-0.5), "max_distance must be non-negative"),
    (dict(k=1, max_distance=-0.5, filter={"a": {"$bad": 1}}), "Unknown filter operator: $bad"),
    (dict(k=1, max_distance=float("nan")), "max_distance must not be NaN"),  # it would drop every result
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
    with pytest.raises(TypeError, match="^argument 'queries': 'NoneType' object cannot be converted"):
        db.search_batch(None, 1, filter=bad_filter)


@pytest.mark.parametrize(
    "queries, cls, message",
    [("abc", TypeError, "argument 'queries': a str cannot be converted to a sequence of vectors"),
     ([[1.0], "ab"], TypeError, "argument 'queries': a str cannot be converted to a sequence of floats"),
     (5, TypeError, "argument 'queries': 'int' object cannot be converted to a sequence of vectors"),
     (np.ones(3, dtype=np.float32), kelvara.InvalidArgumentError,
      "queries is a 1-D array of shape (3,), but a batch is a 2-D array (one row per query) or a list of "
      "vectors; use search() for one query")],
)
def test_batch_queries_refused(db, queries, cls, message):
    with pytest.raises(cls) as e:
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


def test_vectors_without_a_distance_are_refused():
    # Under cosine a vector of zero norm has no direction: every distance to
    # it was NaN. A NaN anywhere has no distance under any metric.
    cos = kelvara.open(":memory:", dimensions=3, metric="cosine")
    cos.set("a", V)
    zero = "has zero norm across its 3 dimensions: cosine distance needs a non-zero vector"
    refused = [
        (lambda: cos.set("z", [0.0, 0.0, 0.0]), f"Vector for 'z' {zero}"),
        (lambda: cos.set([{"id": "z", "vector": [0.0, -0.0, 0.0]}]), f"Vector for 'z' {zero}"),
        (lambda: cos.update("a", vector=[0.0, 0.0, 0.0]), f"Vector for 'a' {zero}"),
        (lambda: cos.search([0.0, 0.0, 0.0], 1), f"Query vector {zero}"),
        (lambda: cos.search_batch([V, [0.0, 0.0, 0.0]], 1), f"Query vector {zero}"),
        (lambda: cos.search([1.0, float("nan"), 0.0], 1), "Query vector has a non-finite value (nan) at dimension 1"),
    ]
    for call, message in refused:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    assert cos.items() == [{"id": "a", "vector": V, "metadata": {}}]
    l2 = kelvara.open(":memory:", dimensions=3)
    l2.set("z", [0.0, 0.0, 0.0])
    assert l2.search([0.0, 0.0, 0.0], 1)[0]["distance"] == 0.0


@pytest.fixture
def sdb():
    db = kelvara.open(":memory:", dimensions=3)
    db.set(ids=["a", "b", "c"], vectors=[[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [3.0, 0.0, 0.0]],
           metadatas=[{"g": 1}, {"g": 2}, {"g": 1}])
    return db


def test_search_results(sdb):
    hits = sdb.search(np.array([0.9, 0.0, 0.0], dtype=np.float32), 2)
    assert [h["id"] for h in hits] == ["b", "a"]
    assert hits[0]["distance"] == pytest.approx(0.1, abs=1e-6)
    assert hits[0]["metadata"] == {"g": 2}
    assert [h["id"] for h in sdb.search([0.9, 0.0, 0.0], 2, filter={"g": 1})] == ["a", "c"]
    assert [h["id"] for h in sdb.search([0.0, 0.0, 0.0], 3, max_distance=1.0)] == ["a", "b"]
    assert [h["id"] for h in sdb.search([0.0, 0.0, 0.0], 3, max_distance=-1e-50)] == ["a"]
    assert sdb.search(V, 2, ef=2)


def test_text_query_runs_through_the_embedding_function():
    seen = []

    def embed(docs):
        seen.append(docs)
        return [[0.0, 0.0, 0.0]]

    db = kelvara.open(":memory:", dimensions=3, embedding_fn=embed)
    db.set("a", [0.0, 0.0, 0.0])
    assert db.search("hello", 1)[0]["id"] == "a"
    assert seen == [["hello"]]


def test_batch_search(sdb):
    got = sdb.search_batch(np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], dtype=np.float32), 1)
    assert [[h["id"] for h in q] for q in got] == [["a"], ["c"]]
    assert sdb.search_batch([[0.0, 0.0, 0.0]], 1, filter={"g": 2})[0][0]["id"] == "b"
    assert sdb.search_batch([], 1) == []
    with pytest.raises(ValueError, match="dimension"):
        sdb.search_batch([[0.0, 0.0, 0.0], [1.0]], 1)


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


def test_worked_example():
    db = kelvara.open(":memory:", dimensions=2)
    db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    hits = db.search([1.0, 0.0], 2)
    assert [list(h) for h in hits] == [["id", "distance", "score", "metadata"]] * 2
    assert (hits[0]["id"], hits[0]["distance"], hits[0]["score"]) == ("a", 0.0, 1.0)
    assert hits[1]["id"] == "b"
    assert hits[1]["distance"] == pytest.approx(1.4142135, abs=1e-6)
    assert hits[1]["score"] == pytest.approx(0.4142136, abs=1e-6)


def _brute_force(metric, vectors, q):
    if metric == "l2":
        return np.sqrt(((vectors - q) ** 2).sum(axis=1))
    if metric == "cosine":
        return 1.0 - (vectors @ q) / (np.linalg.norm(vectors, axis=1) * np.linalg.norm(q))
    return -(vectors @ q)


@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
def test_results_equal_a_brute_force(metric):
    rng = np.random.default_rng(11)
    n = 100
    vectors = rng.standard_normal((n, 8)).astype(np.float32)
    groups = rng.integers(0, 3, n)
    db = kelvara.open(":memory:", dimensions=8, metric=metric)
    db.set(ids=[str(i) for i in range(n)], vectors=vectors, metadatas=[{"g": int(g)} for g in groups])
    for q in rng.standard_normal((5, 8)).astype(np.float32):
        d = _brute_force(metric, vectors.astype(np.float64), q.astype(np.float64))
        order = np.argsort(d, kind="stable")
        got = db.search(q, 10, ef=200)
        assert [h["id"] for h in got] == [str(i) for i in order[:10]]
        np.testing.assert_allclose([h["distance"] for h in got], d[order[:10]], rtol=1e-4, atol=1e-4)
        sel = [i for i in order if groups[i] == 1][:10]
        assert [h["id"] for h in db.search(q, 10, filter={"g": 1})] == [str(i) for i in sel]
        if metric != "ip":  # inner-product distances are negative here
            limit = float(got[4]["distance"])
            near = db.search(q, 10, ef=200, max_distance=limit)
            assert [h["id"] for h in near] == [h["id"] for h in got if h["distance"] <= limit]
        assert db.count({"g": 1}) == len([g for g in groups if g == 1])
        assert db.search_batch(np.stack([q, q]), 10, ef=200) == [got, got]


def test_huge_k_and_ef_return_every_record():
    db = kelvara.open(":memory:", dimensions=2)
    db.set(ids=[str(i) for i in range(150)], vectors=[[float(i), 0.0] for i in range(150)])
    for kwargs in ({"k": 2**62}, {"k": 2**64 - 1}, {"k": 3, "ef": 2**63}):
        got = db.search([0.0, 0.0], **kwargs)
        assert [h["id"] for h in got] == [str(i) for i in range(min(kwargs["k"], 150))]
        assert [[h["id"] for h in r] for r in db.search_batch([[0.0, 0.0]], **kwargs)] == \
            [[h["id"] for h in got]]
    with pytest.raises(kelvara.InvalidArgumentError,
                       match="^k must be at most 18446744073709551615, got 18446744073709551616$"):
        db.search([0.0, 0.0], 2**64)


def test_query_forms_and_dimension():
    db = kelvara.open(":memory:", dimensions=4)
    db.set(ids=["a", "b"], vectors=[[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]])
    q = [0.5, 0.2, 0.0, 0.0]
    forms = [q, np.array(q, dtype=np.float32), np.array(q, dtype=np.float64)]
    assert db.search(forms[1], 2) == db.search(forms[2], 2) == db.search(forms[0], 2)
    with pytest.raises(ValueError) as e:
        db.search([1.0, 2.0, 3.0], 1)
    assert str(e.value) == "Query dimension mismatch: expected 4, got 3"
    with pytest.raises(ValueError) as e:
        db.search("text", 1)
    assert str(e.value) == ("String query requires an embedding function. Pass embedding_fn to "
                            "open() or provide a vector query.")


def test_delete_by_filter(db):
    db.set(ids=["m1", "m2", "null"], vectors=[V, V, V], metadatas=[{"k": 1}, {"k": 2}, None])
    assert db.count({}) == 3  # null metadata is metadata: an empty filter matches it
    assert db.delete_by_filter({"k": {"$gt": 5}}) == 0
    assert db.delete_by_filter({"k": 2}) == 1
    assert db.count({"k": {"$lt": 5}}) == 1
    assert db.delete_by_filter({"$and": []}) == 2
    assert len(db) == 0


# Metadata as stored -> as every search form gives it back.
RESULT_METADATA = [
    ({}, {}),
    ({"a": 1, "b": [1.5, None, True], "c": {"d": "e"}}, {"a": 1, "b": [1.5, None, True], "c": {"d": "e"}}),
    ({"ключ": "значение", "k" * 100: 2}, {"ключ": "значение", "k" * 100: 2}),  # a key past the cached length
]


def test_result_values_types_and_independence():
    db = kelvara.open(":memory:", dimensions=2)
    db.set(ids=[f"r{i}é" for i in range(len(RESULT_METADATA))],
           vectors=[[float(i), 0.0] for i in range(len(RESULT_METADATA))],
           metadatas=[stored for stored, _ in RESULT_METADATA])
    rows = np.zeros((2, 2), dtype=np.float32)
    searches = [db.search([0.0, 0.0], 3), db.search(rows[0], 3, filter={"a": {"$ne": 5}}),
                *db.search_batch(rows, 3), *db.search_batch(rows.tolist(), 3)]
    for hits in searches:
        assert [h["id"] for h in hits] == ["r0é", "r1é", "r2é"]
        for i, h in enumerate(hits):
            assert list(h) == ["id", "distance", "score", "metadata"]
            assert type(h["id"]) is str and type(h["distance"]) is float and type(h["score"]) is float
            assert h["distance"] == float(i) and h["score"] == 1.0 / (1.0 + i)
            assert h["metadata"] == RESULT_METADATA[i][1]
    # Every result owns its objects: changing one changes no other result.
    searches[0][0]["metadata"]["x"] = 1
    searches[0][1]["metadata"]["c"]["d"] = "changed"
    assert all(s[0]["metadata"] == {} and s[1]["metadata"]["c"] == {"d": "e"} for s in searches[1:])
    assert db.search([0.0, 0.0], 1)[0]["metadata"] == {}


def test_search_called_again_while_results_are_built():
    # A garbage collection while the results become objects may run Python
    # code that searches the same database on the same thread.
    import gc
    db = kelvara.open(":memory:", dimensions=2)
    db.set(ids=[str(i) for i in range(300)], vectors=[[float(i), 0.0] for i in range(300)],
           metadatas=[{"i": i} for i in range(300)])
    inner = []

    def search_again(phase, info):
        if phase == "start" and len(inner) < 50:
            inner.append([h["id"] for h in db.search([299.0, 0.0], 2)])

    threshold = gc.get_threshold()
    gc.callbacks.append(search_again)
    gc.set_threshold(5)
    try:
        hits = db.search([0.0, 0.0], 300, ef=300)
    finally:
        gc.callbacks.remove(search_again)
        gc.set_threshold(*threshold)
    assert inner and all(ids == ["299", "298"] for ids in inner)
    assert [h["id"] for h in hits] == [str(i) for i in range(300)]
    assert [h["metadata"]["i"] for h in hits] == list(range(300))
