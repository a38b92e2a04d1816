import array
import math

import numpy as np
import pytest

import kelvara

UNSUPPORTED = ("argument 'metadata': metadata field 'v[0]' has unsupported type '{}' "
               "(supported: str, int, float, bool, None, list, dict)")


def stored(db, metadata):
    db.set("r", [0.0, 0.0, 0.0], metadata)
    return db.get("r")["metadata"]


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (False, False),
        (np.bool_(True), True),
        (1, 1),
        (-7, -7),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (1.5, 1.5),
        (np.float32(0.5), 0.5),
        (np.int64(4), 4),
        (None, None),
        ("text", "text"),
        ([1, "a", [None]], [1, "a", [None]]),
        ({"z": 1, "a": {"y": 2, "b": 3}}, {"a": {"b": 3, "y": 2}, "z": 1}),
    ],
)
def test_metadata_values_round_trip(db, value, expected):
    got = stored(db, {"v": value})["v"]
    assert got == expected and type(got) is type(expected)


NOT_FINITE = "is not a finite number (NaN and infinity have no JSON form)"
OUT_OF_RANGE = "is an integer outside the signed 64-bit range"


# JSON cannot hold these (a NaN came back as None, 2**63 as a float): each
# is refused with where it sits, and nothing is written.
@pytest.mark.parametrize("metadata, where, why", [
    ({"v": float("nan")}, "v", NOT_FINITE),
    ({"v": float("-inf")}, "v", NOT_FINITE),
    ({"a": [1, {"b": np.float32("inf")}]}, "a[1].b", NOT_FINITE),
    ({"v": 2**63}, "v", OUT_OF_RANGE),
    ({"v": -(2**63) - 1}, "v", OUT_OF_RANGE),
    ({"v": [np.uint64(2**64 - 1)]}, "v[0]", OUT_OF_RANGE),
    ({"v": [2**1100]}, "v[0]", OUT_OF_RANGE),
])
def test_values_json_cannot_hold(db, metadata, where, why):
    db.set("keep", [0.0, 0.0, 0.0], {"k": 1})
    writes = [
        (lambda: db.set("r", [0.0, 0.0, 0.0], metadata), "metadata"),
        (lambda: db.update("keep", metadata=metadata), "metadata"),
        (lambda: db.set([{"id": "r", "vector": [0.0, 0.0, 0.0], "metadata": metadata}]), "Item 'r': metadata"),
        (lambda: db.set(ids=["r", "s"], vectors=[[0.0] * 3] * 2, metadatas=[{}, metadata]), "metadatas[1]"),
    ]
    for write, what in writes:
        with pytest.raises(ValueError) as e:
            write()
        assert str(e.value) == f"{what} field '{where}' {why}"
    assert db.items() == [{"id": "keep", "vector": [0.0, 0.0, 0.0], "metadata": {"k": 1}}]


def test_booleans_stay_booleans(db):
    got = stored(db, {"t": True, "one": 1})
    assert got["t"] is True and type(got["one"]) is int


def test_keys_read_back_sorted(db):
    assert list(stored(db, {"b": 1, "a": 2, "c": {"y": 1, "x": 2}})) == ["a", "b", "c"]
    assert list(db.get("r")["metadata"]["c"]) == ["x", "y"]


@pytest.mark.parametrize(
    "value, name",
    [((1, 2), "tuple"), ({1, 2}, "set"), (b"x", "bytes"), (object(), "object")],
)
def test_unsupported_metadata_values(db, value, name):
    with pytest.raises(TypeError) as e:
        db.set("r", [0.0, 0.0, 0.0], {"v": [value]})
    assert str(e.value) == UNSUPPORTED.format(name)
    assert db.get("r") is None


def test_non_string_metadata_keys(db):
    with pytest.raises(TypeError):
        db.set("r", [0.0, 0.0, 0.0], {1: "x"})
    with pytest.raises(TypeError):
        db.set("r", [0.0, 0.0, 0.0], {"ok": {None: 1}})
    assert len(db) == 0


def test_result_and_record_dicts(db):
    db.set("a", [1.0, 2.0, 3.0])
    rec = db.get("a")
    assert set(rec) == {"id", "vector", "metadata"}
    assert rec["vector"] == [1.0, 2.0, 3.0] and rec["metadata"] == {}


# ---- Queries -------------------------------------------------------------------

NO_VECTOR = "argument 'query': expected a vector (a list of floats or a 1-D array) or a str, got '{}'"


# A value of another type is a TypeError naming the argument; an array of
# another shape says what it is.
@pytest.mark.parametrize(
    "query, cls, message",
    [(np.zeros((2, 3), dtype=np.float32), kelvara.InvalidArgumentError,
      "query is a 2-D array of shape (2, 3), but one query is a 1-D array or a list of floats; "
      "use search_batch() for several queries"),
     (np.array(1.0, dtype=np.float32), kelvara.InvalidArgumentError,
      "query is a 0-D array of shape (), but one query is a 1-D array or a list of floats"),
     (np.float32(1.0), TypeError, NO_VECTOR.format("float32")),
     (None, TypeError, NO_VECTOR.format("NoneType")),
     (5, TypeError, NO_VECTOR.format("int")),
     ([1.0, "x", 2.0], TypeError, "argument 'query': must be real number, not str"),
     ([[1.0, 2.0, 3.0]], TypeError, "argument 'query': must be real number, not list")],
    ids=["2d", "0d", "scalar", "none", "int", "bad-element", "nested"],
)
def test_refused_queries(db, query, cls, message):
    with pytest.raises(cls) as e:
        db.search(query, 1)
    assert str(e.value) == message


def test_str_is_no_vector(db):
    # search() embeds a str; where a vector is required it is refused.
    with pytest.raises(TypeError) as e:
        db._debug_search_timing("abc", 1)
    assert str(e.value) == NO_VECTOR.format("str")
    with pytest.raises(ValueError, match="^String query requires an embedding function"):
        db.search("abc", 1)


def test_wrong_query_length(db):
    with pytest.raises(ValueError, match=r"^Query dimension mismatch: expected 3, got 2$"):
        db.search([1.0, 2.0], 1)


def test_query_forms_give_equal_results(db):
    db.set(ids=["a", "b", "c"], vectors=[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.2, 0.3, 0.9]])
    base = [0.1, 0.25, 0.8]
    forms = [
        base,
        tuple(base),
        np.array(base, dtype=np.float32),
        np.array(base, dtype=np.float64),
        np.array(base, dtype=">f4"),
        np.arange(6, dtype=np.float64)[::2] * 0 + np.array(base),  # strided float64 is copied
        np.repeat(np.array(base, dtype=np.float32), 2)[::2],  # strided float32 too
        np.asfortranarray(np.array([base, base], dtype=np.float32))[1],
        array.array("f", base),
    ]
    results = [db.search(q, 3) for q in forms]
    assert all(r == results[0] for r in results)
    assert [r["id"] for r in results[0]] == ["c", "b", "a"]
    top = results[0][0]
    assert list(top) == ["id", "distance", "score", "metadata"]
    assert top["score"] == pytest.approx(1.0 / (1.0 + top["distance"]))


@pytest.mark.parametrize("metric, check", [
    ("cosine", lambda d, s: s == 1.0 - d),
    ("ip", lambda d, s: s == -d),
    ("l2", lambda d, s: s == 1.0 / (1.0 + d)),
])
def test_score_by_metric(metric, check):
    db = kelvara.open(":memory:", dimensions=2, metric=metric)
    db.set("a", [0.6, 0.8])
    hit = db.search([1.0, 0.0], 1)[0]
    assert check(hit["distance"], hit["score"])


# ---- Embedding function ------------------------------------------------------------

def embed_with(result):
    return lambda docs: result


@pytest.mark.parametrize(
    "returned, message",
    [
        (np.zeros((2, 3), dtype=np.float32), "embedding_fn returned 2 vectors for 3 documents"),
        ([[0.0] * 3] * 2, "embedding_fn returned 2 vectors for 3 documents"),
        ("abc", "embedding_fn must return a 2D numpy array or list of lists of floats"),
        (None, "embedding_fn must return a 2D numpy array or list of lists of floats"),
        (["a", "b", "c"], "embedding_fn must return a 2D numpy array or list of lists of floats"),
    ],
)
def test_embedding_results_are_checked(returned, message):
    db = kelvara.open(":memory:", dimensions=3, embedding_fn=embed_with(returned))
    with pytest.raises(ValueError) as e:
        db.set(ids=["a", "b", "c"], documents=["x", "y", "z"])
    assert str(e.value) == message
    assert len(db) == 0


def test_any_array_layout_is_copied():
    rows = np.arange(12, dtype=np.float32).reshape(2, 6)
    for arr in (np.asfortranarray(rows[:, :3]), rows[:, ::2]):
        db = kelvara.open(":memory:", dimensions=3, embedding_fn=embed_with(arr))
        db.set(ids=["a", "b"], documents=["x", "y"])
        assert [db.get(i)["vector"] for i in "ab"] == np.ascontiguousarray(arr).tolist()
        with pytest.raises(ValueError, match="returned 2 vectors for 3 documents"):
            db.set(ids=["a", "b", "c"], documents=["x", "y", "z"])
    # Every other place a vector or vectors come as an array.
    db = kelvara.open(":memory:", dimensions=3)
    db.set(ids=["a", "b"], vectors=rows[:, ::2])
    db.set([{"id": "c", "vector": rows[1, ::2]}])
    db.update("a", vector=rows[0, 1::2])
    assert {r["id"]: r["vector"] for r in db.items()} == {
        "a": [1.0, 3.0, 5.0], "b": [6.0, 8.0, 10.0], "c": [6.0, 8.0, 10.0]}


def test_embedding_inputs_and_outputs():
    calls = []

    def embed(docs):
        calls.append(docs)
        return np.array([[len(d), 0.5, 0.25] for d in docs], dtype=np.float64)

    db = kelvara.open(":memory:", dimensions=3, embedding_fn=embed)
    assert db.set(ids=["a", "b"], documents=["x", "yy"], metadatas=[{"k": 1}, {}]) == 2
    assert calls == [["x", "yy"]]
    assert db.get("b") == {"id": "b", "vector": [2.0, 0.5, 0.25], "metadata": {}}
    assert db.get("a")["metadata"] == {"k": 1}


def test_embedding_exception_passes_through():
    class Boom(KeyError):
        pass

    def embed(docs):
        raise Boom("no model")

    db = kelvara.open(":memory:", dimensions=3, embedding_fn=embed)
    with pytest.raises(Boom):
        db.set("a", document="hello")


# ---- Store errors -----------------------------------------------------------------

def test_store_errors_map_by_message(db):
    db.set("a", [1.0, 2.0, 3.0, 4.0][:3])
    with pytest.raises(ValueError, match="^Vector dimension mismatch: expected 3, got 4$"):
        db.set("b", [1.0, 2.0, 3.0, 4.0])
    four = kelvara.open(":memory:", dimensions=4)
    with pytest.raises(ValueError, match="^Vector dimension mismatch: expected 4, got 3$"):
        four.set("x", [1.0, 2.0, 3.0])
    # A refused value names the record and the place.
    with pytest.raises(ValueError, match=r"^Vector for 'c' has a non-finite value \(nan\) at dimension 1$"):
        db.set("c", [0.0, math.nan, 0.0])
    with pytest.raises(ValueError, match=r"^Vector for 'd' has a non-finite value \(-inf\) at dimension 2$"):
        db.set(ids=["c", "d"], vectors=[[0.0] * 3, [0.0, 0.0, -math.inf]])
    assert list(db.ids()) == ["a"]


def test_token_set_forms():
    # A token set is a 2-D array of any dtype and layout or a list of vectors.
    db = kelvara.open(":memory:", dimensions=16, multi_vector=True)
    rng = np.random.default_rng(5)
    tokens = rng.random((5, 16), dtype=np.float32)
    db.set([{"id": "a", "vectors": tokens}, {"id": "b", "vectors": rng.random((4, 16))}])
    want = db.search(tokens, k=2)
    for form in (tokens.astype(np.float64), np.asfortranarray(tokens), tokens.tolist(),
                 np.repeat(tokens, 2, axis=1)[:, ::2]):
        assert db.search(form, k=2) == want
    with pytest.raises(kelvara.InvalidArgumentError) as e:
        db.search(tokens[0], k=2)
    assert str(e.value) == ("a multi-vector query is a 2-D array (one row per token) or a list of vectors, "
                            "got a 1-D array of shape (16,)")
    with pytest.raises(TypeError) as e:
        db.search(5, k=2)
    assert str(e.value) == "argument 'query': a multi-vector query is a 2-D array or a list of vectors, not 'int'"
    with pytest.raises(TypeError, match="^argument 'id_or_items': a multi-vector query is"):
        db.set([{"id": "c", "vectors": 5}])
    assert len(db) == 2
