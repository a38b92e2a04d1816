import numpy as np
import pytest

import kelvara


def embed(docs):
    return [[float(len(d)), 0.0, 1.0] for d in docs]


@pytest.fixture
def edb():
    return kelvara.open(":memory:", dimensions=3, embedding_fn=embed)


V = [1.0, 2.0, 3.0]

# An item list in which one item is bad: (items, exception, message). Nothing
# of the list may be written.
BAD_LISTS = [
    # Of the wrong Python type: TypeError naming the argument.
    ([5], TypeError, "argument 'id_or_items': Item at index 0 must be a dict, not 'int'"),
    ([{"id": "a", "vector": V}, 7], TypeError, "argument 'id_or_items': Item at index 1 must be a dict, not 'int'"),
    ([{"vector": V}], ValueError, "Item at index 0 missing 'id' field"),
    ([{"id": 5, "vector": V}], TypeError, "argument 'id_or_items': Item at index 0 has an 'id' of type 'int'; ids are str"),
    ([{"id": "a", "vector": V, "document": 3}], TypeError,
     "argument 'id_or_items': Item 'a': 'document' must be a str, not 'int'"),
    ([{"id": "a", "vector": V, "document": None}], TypeError,
     "argument 'id_or_items': Item 'a': 'document' must be a str, not 'NoneType'"),
    ([{"id": "a", "vector": V, "document": "x"}], ValueError,
     "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
    ([{"id": "a"}], ValueError, "Item 'a' must have either 'vector' or 'document' field"),
    ([{"id": "a", "vector": "abc"}], TypeError, "argument 'id_or_items': a str cannot be converted to a sequence of floats"),
    ([{"id": "a", "vector": None}], TypeError,
     "argument 'id_or_items': 'NoneType' object cannot be converted to a sequence of floats"),
    ([{"id": "a", "vector": [1.0, "x", 2.0]}], TypeError, "argument 'id_or_items': must be real number, not str"),
    ([{"id": "a", "vector": V, "metadata": (1,)}], TypeError,
     "argument 'id_or_items': Item 'a': metadata has unsupported type 'tuple' "
     "(supported: str, int, float, bool, None, list, dict)"),
    ([{"id": "a", "vector": V, "text": 5}], TypeError, "argument 'id_or_items': Item 'a': 'text' must be a str, not 'int'"),
    ([{"id": "a", "vector": V, "text": "t", "metadata": {"text": "old"}}], ValueError,
     "Item 'a': cannot have both 'text' field and 'metadata.text' - use one or the other"),
    ([{"id": "ok", "vector": V}, {"id": "b", "vector": [1.0]}], ValueError, None),
    # A misspelt key would drop what it carries without a word.
    ([{"id": "ok", "vector": V}, {"id": "b", "vector": V, "meta": {"k": 1}}], ValueError,
     "Item 'b': unknown key 'meta' (allowed: id, vector, document, metadata, text)"),
    ([{"id": "a", "vector": V, 1: "x"}], ValueError,
     "Item 'a': unknown key 1 (allowed: id, vector, document, metadata, text)"),
]


@pytest.mark.parametrize("items, exc, message", BAD_LISTS)
def test_bad_item_writes_nothing(edb, items, exc, message):
    edb.set("keep", V, {"k": 0})
    with pytest.raises(exc) as e:
        edb.set(items)
    if message is not None:
        assert str(e.value) == message
    assert list(edb.ids()) == ["keep"]


def test_item_forms(edb):
    n = edb.set([
        {"id": "a", "vector": V},
        {"id": "b", "document": "four", "metadata": {"k": 1}},
        {"id": "c", "vector": (0.5, 0.5, 0.5), "metadata": None},
        {"id": "d", "document": "xy"},
    ])
    assert n == 4
    assert edb.get("a")["metadata"] == {}
    assert edb.get("b") == {"id": "b", "vector": [4.0, 0.0, 1.0], "metadata": {"k": 1}}
    assert edb.get("c")["metadata"] == {}  # None is no metadata, as for set(id, vector)
    assert edb.get("d")["vector"] == [2.0, 0.0, 1.0]
    assert edb.set([]) == 0


def test_documents_are_embedded_in_one_call():
    calls = []

    def counting(docs):
        calls.append(list(docs))
        return embed(docs)

    db = kelvara.open(":memory:", dimensions=3, embedding_fn=counting)
    db.set([{"id": "a", "document": "one"}, {"id": "b", "vector": V}, {"id": "c", "document": "three"}])
    assert calls == [["one", "three"]]


def test_documents_need_an_embedding_function(db):
    with pytest.raises(ValueError, match="^No embedding function configured"):
        db.set([{"id": "a", "document": "x"}])
    with pytest.raises(ValueError, match="^No embedding function configured"):
        db.set("a", document="x")
    assert len(db) == 0


# set() arguments -> ValueError message; nothing is written.
SET_ERRORS = [
    ((), {}, "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
    ((), {"ids": ["a"]}, "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
    (("a",), {}, "vector or document required when id is a string"),
    (("a", V), {"document": "x"}, "Cannot provide both vector and document"),
    ((), {"ids": ["a", "b"], "vectors": [V]}, "ids and vectors must have same length: 2 vs 1"),
    ((), {"ids": ["a"], "vectors": [V], "documents": ["x", "y"]},
     "ids and documents must have same length: 1 vs 2"),
    ((), {"ids": ["a"], "vectors": [V], "documents": ["x"]}, "Cannot provide both vectors and documents"),
    # One metadata dict per id: a shorter list would leave records without theirs.
    ((), {"ids": ["a"], "vectors": [V], "metadatas": [{}, {"k": 1}]}, "ids and metadatas must have same length: 1 vs 2"),
    ((), {"ids": ["a", "b"], "vectors": [V, V], "metadatas": [{"k": 1}]},
     "ids and metadatas must have same length: 2 vs 1"),
    ((), {"ids": ["a"], "documents": ["x"], "metadatas": [{}, {}]}, "ids and metadatas must have same length: 1 vs 2"),
]


@pytest.mark.parametrize("args, kwargs, message", SET_ERRORS)
def test_set_errors(edb, args, kwargs, message):
    with pytest.raises(ValueError) as e:
        edb.set(*args, **kwargs)
    assert str(e.value) == message
    assert len(edb) == 0


@pytest.mark.parametrize("first", [123, ("a", V), {"id": "a"}, b"a"])
def test_set_first_argument_type(edb, first):
    with pytest.raises(TypeError) as e:
        edb.set(first, V)
    assert str(e.value) == ("argument 'id_or_items': expected a str id or a list of item dicts, got '"
                            f"{type(first).__name__}'")
    assert len(edb) == 0


@pytest.mark.parametrize(
    "kwargs, name",
    [({"vector": "abc"}, "vector"), ({"metadata": [1]}, "metadata"), ({"ids": "a"}, "ids"),
     ({"ids": ["a"], "vectors": [[1.0, "x"]]}, "vectors"), ({"metadatas": {}}, "metadatas"),
     ({"document": 5}, "document"), ({"documents": "ab"}, "documents")],
)
def test_set_argument_types(edb, kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        edb.set("a", **kwargs)


def test_keyword_lists(edb):
    assert edb.set(ids=["a", "b", "c"], vectors=[V, V, V], metadatas=[{"k": 1}, {}, {}]) == 3
    assert [edb.get(i)["metadata"] for i in "abc"] == [{"k": 1}, {}, {}]
    # The keyword form wins; the positional record is ignored.
    assert edb.set("x", V, ids=["d"], vectors=[V]) == 1
    assert "x" not in edb and "d" in edb
    with pytest.raises(TypeError, match=r"^argument 'metadatas': metadatas\[1\] field 't' has unsupported type 'tuple'"):
        edb.set(ids=["e", "f"], vectors=[V, V], metadatas=[{}, {"t": (1,)}])
    assert "e" not in edb


def test_single_record_and_replacement(edb):
    assert edb.set("a", [0.1, 0.2, 0.3]) == 1
    assert edb.get("a")["metadata"] == {}
    edb.set("b", V, {"k": 1})
    edb.set("a", V, {"k": 2})
    assert len(edb) == 2 and list(edb.ids()) == ["b", "a"]
    assert edb.set("c", document="hello") == 1
    assert edb.get("c") == {"id": "c", "vector": [5.0, 0.0, 1.0], "metadata": {}}


def test_keyword_lists_take_arrays_and_tuples(edb):
    rows = np.arange(9, dtype=np.float32).reshape(3, 3)
    assert edb.set(ids=("a", "b", "c"), vectors=rows) == 3
    assert edb.get("c")["vector"] == [6.0, 7.0, 8.0]
    # Strided and float64 arrays go the element-wise way, with equal values.
    edb.set(ids=["d", "e"], vectors=np.asfortranarray(rows[:2]).astype(np.float64))
    edb.set("f", rows[:, 1])
    assert edb.get("e")["vector"] == [3.0, 4.0, 5.0] and edb.get("f")["vector"] == [1.0, 4.0, 7.0]


def test_array_rows_are_stored_as_given(tmp_path):
    # A float32 matrix is read in place: each id gets its own row even when
    # the batch puts replacements first, a later change to the array alters
    # nothing stored, and a bad row refuses the whole batch.
    path = str(tmp_path / "rows.kv")
    db = kelvara.open(path, dimensions=3)
    db.set("old", [9.0, 9.0, 9.0], {"v": 0})
    rows = np.arange(9, dtype=np.float32).reshape(3, 3)
    assert db.set(ids=["n1", "old", "n2"], vectors=rows, metadatas=[{"v": 1}, {}, {}]) == 3
    expected = {"n1": [0.0, 1.0, 2.0], "old": [3.0, 4.0, 5.0], "n2": [6.0, 7.0, 8.0]}
    rows[:] = -1.0
    assert {i: db.get(i)["vector"] for i in expected} == expected
    assert [db.get(i)["metadata"] for i in ("n1", "old", "n2")] == [{"v": 1}, {}, {}]
    assert db.search([6.0, 7.0, 8.0], 1)[0]["id"] == "n2"

    bad = np.ones((2, 3), dtype=np.float32)
    bad[1, 2] = np.nan
    with pytest.raises(ValueError, match="non-finite"):
        db.set(ids=["x", "y"], vectors=bad)
    with pytest.raises(ValueError, match="^ids and vectors must have same length: 1 vs 2$"):
        db.set(ids=["x"], vectors=bad)
    with pytest.raises(ValueError, match="dimension mismatch: expected 3, got 2"):
        db.set(ids=["x", "y"], vectors=np.ones((2, 2), dtype=np.float32))
    assert "x" not in db and len(db) == 3
    db.close()
    again = kelvara.open(path)
    assert {i: again.get(i)["vector"] for i in expected} == expected
    again.close()


def test_keyword_forms_win_and_documents_are_not_stored():
    calls = []

    def counting(docs):
        calls.append(list(docs))
        return [[float(len(d)), 0.0, 0.0] for d in docs]

    db = kelvara.open(":memory:", dimensions=3, embedding_fn=counting)
    assert db.set("a", [1.0], ids=["b"], vectors=[[2.0, 0.0, 0.0]]) == 1
    assert list(db.ids()) == ["b"]
    assert db.set("x", [1.0], ids=["c", "d"], documents=["one", "three"]) == 2
    assert calls == [["one", "three"]]
    assert db.get("d") == {"id": "d", "vector": [5.0, 0.0, 0.0], "metadata": {}}
