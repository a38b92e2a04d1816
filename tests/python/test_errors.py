"""Errors a program can catch: the exception classes and the refusals that name their argument."""
import os
import re
import warnings

import numpy as np

import pytest

import kelvara

V = [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "name, builtin",
    [("InvalidArgumentError", ValueError), ("QueryError", ValueError), ("NotFoundError", ValueError),
     ("ClosedError", RuntimeError), ("LockedError", RuntimeError), ("CorruptionError", RuntimeError),
     ("StorageError", RuntimeError)],
)
def test_each_class_is_caught_by_the_base_and_by_its_builtin(name, builtin):
    cls = getattr(kelvara, name)
    assert cls.__module__ == "kelvara" and name in kelvara.__all__
    for catcher in (kelvara.Error, builtin, Exception):
        with pytest.raises(catcher):
            raise cls("x")
    assert issubclass(kelvara.QueryError, kelvara.InvalidArgumentError)
    assert kelvara.QueryError("x").position is None


@pytest.fixture
def db():
    d = kelvara.open(":memory:", dimensions=3)
    d.set(ids=["a", "b"], vectors=[V, V], metadatas=[{"g": 1}, {"g": 2}])
    return d


# call on a fresh 3-dimensional database -> class, exact message
CASES = [
    (lambda d: d.search(V, k=-1), kelvara.InvalidArgumentError, "k must be at least 1, got -1"),
    (lambda d: d.search(V, k=2**70), kelvara.InvalidArgumentError,
     f"k must be at most 18446744073709551615, got {2**70}"),
    (lambda d: d.search(V, 2, ef=-5), kelvara.InvalidArgumentError, "ef must be at least 1, got -5"),
    (lambda d: d.search_batch([V], k=-1), kelvara.InvalidArgumentError, "k must be at least 1, got -1"),
    (lambda d: d.search_hybrid(V, "x", rrf_k=-1), kelvara.InvalidArgumentError, "rrf_k must be at least 1, got -1"),
    (lambda d: d.search_text("x", -2), kelvara.InvalidArgumentError, "k must be at least 1, got -2"),
    (lambda d: kelvara.open(":memory:", ef_construction=-1), kelvara.InvalidArgumentError,
     "ef_construction must be between 1 and 65535, got -1"),
    (lambda d: kelvara.open(":memory:", multi_vector={"repetitions": 10**6}), kelvara.InvalidArgumentError,
     "repetitions must be between 1 and 255, got 1000000"),
    (lambda d: setattr(d, "ef_search", -1), kelvara.InvalidArgumentError, "ef_search must be between 1 and 65535, got -1"),
    # One metadata dict per id.
    (lambda d: d.set(ids=["x", "y"], vectors=[V, V], metadatas=[{}]), kelvara.InvalidArgumentError,
     "ids and metadatas must have same length: 2 vs 1"),
    # A misspelt operator anywhere, and NaN, are refused.
    (lambda d: d.count({"$xor": [{"g": 1}]}), kelvara.InvalidArgumentError, "Unknown filter operator: $xor"),
    (lambda d: d.search(V, 1, filter={"$OR": [{"g": 1}]}), kelvara.InvalidArgumentError,
     "Unknown filter operator: $OR"),
    (lambda d: d.delete_by_filter({"$where": "x"}), kelvara.InvalidArgumentError, "Unknown filter operator: $where"),
    (lambda d: d.count({"g": {"$lt": float("nan")}}), kelvara.InvalidArgumentError,
     "Filter value for 'g' is NaN, which no value can be compared with"),
    (lambda d: d.delete_by_filter({}), kelvara.InvalidArgumentError,
     'delete_by_filter() needs a filter with at least one condition; to delete every record, pass {"$and": []}'),
    (lambda d: kelvara.open(":memory:", config={"bogus": 1}), kelvara.InvalidArgumentError,
     "Unknown key 'bogus' in config (allowed: hnsw)"),
    (lambda d: kelvara.open(":memory:", config={"hnsw": {"M": 8}}), kelvara.InvalidArgumentError,
     "Unknown key 'M' in config['hnsw'] (allowed: m, ef_construction, ef_search)"),
    (lambda d: d.update("nosuchid", metadata={}), kelvara.NotFoundError, "Vector with ID 'nosuchid' not found"),
    (lambda d: d.update("nosuchid", text="t"), kelvara.NotFoundError, "Vector with ID 'nosuchid' not found"),
    (lambda d: d.set("c", [1.0, 2.0]), kelvara.InvalidArgumentError,
     "Vector dimension mismatch: expected 3, got 2"),
    (lambda d: d.set("c", [1.0, float("nan"), 2.0]), kelvara.InvalidArgumentError, None),
    (lambda d: d.search_text("x", 1), kelvara.InvalidArgumentError,
     "Text search not enabled. Call enable_text_search() first."),
]


@pytest.mark.parametrize("call, cls, message", CASES)
def test_refusals_name_their_class_and_argument(db, call, cls, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(cls) as e:
            call(db)
    if message is not None:
        assert str(e.value) == message
    assert sorted(db.ids()) == ["a", "b"] and db.ef_search == 100


def test_config_is_deprecated():
    with pytest.warns(DeprecationWarning, match="^config= is deprecated"):
        kelvara.open(":memory:", config={"hnsw": {"m": 8}})


def test_text_query_errors_carry_their_position(tmp_path):
    db = kelvara.open(str(tmp_path / "db"), dimensions=3)
    db.set([{"id": "a", "vector": V, "text": "apple"}])
    db.flush()
    # Plain text parses; what still cannot be read says where.
    for query, position in (("-apple", 0), ("(" * 70 + "apple", 64), ("x" * 70000, 65536), ("red (-x)", 4)):
        with pytest.raises(kelvara.QueryError) as e:
            db.search_text(query, 1)
        assert e.value.position == position, query
    for query in ('"apple', "text: apple", "Summary: apple"):
        assert [h["id"] for h in db.search_text(query, 1)] == ["a"], query


def test_a_closed_in_memory_database_refuses_every_call():
    db = kelvara.open(":memory:", dimensions=3)
    db.close()
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
        db.set("b", V)
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
        db.count()


def test_a_second_open_in_this_process_says_so(tmp_path):
    path = str(tmp_path / "db")
    first = kelvara.open(path, dimensions=3)
    with pytest.raises(kelvara.LockedError) as e:
        kelvara.open(path, dimensions=3)
    assert str(e.value) == ("Database is already open in this process (close() the other database object "
                            f"first): '{path}.kelv'")
    first.close()
    kelvara.open(path, dimensions=3).close()


def test_a_directory_where_the_data_file_goes(tmp_path):
    os.mkdir(tmp_path / "x.kelv")
    for given in ("x.kelv", "x"):
        path = str(tmp_path / given)
        with pytest.raises(kelvara.InvalidArgumentError) as e:
            kelvara.open(path, dimensions=3)
        assert str(e.value) == (f"Cannot open '{path}': its data file '{tmp_path / 'x.kelv'}' is a directory, "
                                "not a kelvara data file")


def test_an_id_over_the_log_limit_is_an_argument_error(tmp_path):
    db = kelvara.open(str(tmp_path / "db"), dimensions=3)
    with pytest.raises(kelvara.InvalidArgumentError, match="^String ID length"):
        db.set("x" * 70000, V)
    assert len(db) == 0


def test_help_of_update_names_what_it_raises():
    assert "NotFoundError" in kelvara.VectorDatabase.update.__doc__
    assert "RuntimeError" not in kelvara.VectorDatabase.update.__doc__


def test_a_text_query_on_a_multi_vector_database_searches_its_embedding():
    db = kelvara.open(":memory:", dimensions=2, embedding_fn=lambda d: [[1.0, 0.0] for _ in d],
                      multi_vector={"repetitions": 1, "partition_bits": 0, "d_proj": None})
    db.set([{"id": "Y", "vectors": [[0.5, 0.0]]}, {"id": "Z", "vectors": [[0.25, 0.0]]}])
    assert [h["id"] for h in db.search("anything", 2)] == ["Y", "Z"]
    with pytest.raises(kelvara.InvalidArgumentError, match="^Cannot search with empty query tokens$"):
        db.search([], 2)


# ---- The contract of the README's "Errors and types", one row per case ------------
#
# A row is (call, expected): `call(env)` on a fresh environment either raises
# `expected` = (class, exact message or a compiled pattern), or, with
# expected None, returns after checking what it promises itself.

class Env:
    """A 4-dimensional in-memory database holding a and b, and a directory."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.db = kelvara.open(":memory:", dimensions=4)
        self.db.set(ids=["a", "b"], vectors=[[1, 0, 0, 0], [0, 1, 0, 0]], metadatas=[{"g": 1}, {"g": 2}])

    def text_db(self, name="t"):
        db = kelvara.open(str(self.tmp / name), dimensions=4)
        db.set([{"id": "a", "vector": [1, 0, 0, 0], "text": "red apple"},
                {"id": "b", "vector": [0, 1, 0, 0], "text": "red pear"}])
        return db


def nested(depth, leaf, wrap):
    value = leaf
    for _ in range(depth):
        value = wrap(value)
    return value


def cyclic():
    d = {}
    d["self"] = d
    return d


def text_ids(db, query):
    return [h["id"] for h in db.search_text(query, 5)]


def arrays_are_copied(env):
    rng = np.random.default_rng(3)
    wide = rng.random((20, 8), dtype=np.float32)
    db = kelvara.open(":memory:", dimensions=4)
    db.set(ids=[str(i) for i in range(20)], vectors=np.ascontiguousarray(wide[:, ::2]))
    queries = np.ascontiguousarray(wide[:5, 1::2])
    want = db.search_batch(queries, k=3)
    assert db.search_batch(np.asfortranarray(queries), k=3) == want
    assert db.search_batch(wide[:5, 1::2], k=3) == want
    assert db.search_batch(queries[::-1], k=3) == want[::-1]
    assert [db.search(q, k=3) for q in wide[:5, 1::2]] == want


def refused_text_list_leaves_text_search_off(env):
    path = str(env.tmp / "db")
    db = kelvara.open(path, dimensions=4)
    with pytest.raises(kelvara.InvalidArgumentError, match=r"^Vector dimension mismatch: expected 4, got 3 \(item 0\)$"):
        db.set([{"id": "a", "vector": [1, 2, 3], "text": "apple"}])
    assert not db.has_text_search() and len(db) == 0
    db.close()
    again = kelvara.open(path)
    assert not again.has_text_search()
    assert not os.path.exists(os.path.join(path, "text_index"))


def metadata_has_one_form(env):
    db = env.db
    db.set("c", [0, 0, 1, 0])
    db.set([{"id": "d", "vector": [0, 0, 0, 1], "metadata": None}])
    db.set(ids=["e"], vectors=[[1, 1, 0, 0]], metadatas=[None])
    for i in "cde":
        assert db.get(i)["metadata"] == {}
    assert {r["id"]: r["metadata"] for r in db.items()} == {"a": {"g": 1}, "b": {"g": 2}, "c": {}, "d": {}, "e": {}}
    assert [r["metadata"] for r in db if r["id"] in "cde"] == [{}, {}, {}]


def paths_may_be_path_like(env):
    import pathlib
    db = kelvara.open(pathlib.Path(env.tmp) / "p", dimensions=4)
    db.set("x", [1, 0, 0, 0])
    db.close()
    assert os.path.exists(env.tmp / "p.kelv")
    assert kelvara.open(os.fsencode(env.tmp / "p")).get("x")["vector"] == [1, 0, 0, 0]


def text_nesting_of_64_is_read(env):
    db = env.text_db()
    assert text_ids(db, "(" * 64 + "apple" + ")" * 64) == ["a"]


def module_is_documented(env):
    import pathlib
    assert kelvara.__doc__.startswith("An embedded vector database.")
    stub = (pathlib.Path(kelvara.__file__).parent / "__init__.pyi").read_text()
    assert "_debug_search_timing" not in stub
    for key in ("repetitions", "partition_bits", "d_proj", "seed", "pool_factor"):
        assert f'"{key}"' in kelvara.open.__doc__, key


def one_dimension_wording(env):
    text = env.text_db()
    for call in (lambda: env.db.set("c", [1, 2, 3]), lambda: env.db.set([{"id": "c", "vector": [1, 2, 3]}]),
                 lambda: env.db.search([1, 2, 3], k=1), lambda: env.db.search_batch([[1, 2, 3]], k=1),
                 lambda: text.search_hybrid([1, 2, 3], "red")):
        with pytest.raises(kelvara.InvalidArgumentError,
                           match=r"^(Vector|Query) dimension mismatch: expected 4, got 3( \(item 0\))?$"):
            call()
ONLY_EXCLUDING = "Invalid query: Only excluding terms given"
DEEP = re.compile(r"deeper than 100 levels \(or holds itself\)$")

CONTRACT = {
    # A value of the wrong Python type: TypeError naming the argument.
    "query object": (lambda e: e.db.search(object(), k=1), (TypeError, re.compile("^argument 'query': "))),
    "id int": (lambda e: e.db.set(5, [1, 0, 0, 0]), (TypeError, re.compile("^argument 'id_or_items': "))),
    "id bytes": (lambda e: e.db.set(b"x", [1, 0, 0, 0]), (TypeError, re.compile("^argument 'id_or_items': "))),
    "metadata object": (lambda e: e.db.set("c", [1, 0, 0, 0], {"a": object()}),
                        (TypeError, re.compile("^argument 'metadata': .*unsupported type 'object'"))),
    "queries str": (lambda e: e.db.search_batch("text", k=1), (TypeError, re.compile("^argument 'queries': "))),
    # Whatever is wrong inside a filter is a bad filter.
    "$in operand": (lambda e: e.db.count({"g": {"$in": 5}}),
                    (kelvara.InvalidArgumentError, "Filter operator $in on field 'g' needs a list, got int")),
    "$gt operand": (lambda e: e.db.count({"c": {"$gt": "a"}}),
                    (kelvara.InvalidArgumentError, "Filter operator $gt on field 'c' needs a number, got str")),
    # Nesting too deep, or a container holding itself: the limit, no RecursionError.
    "deep metadata": (lambda e: e.db.set("c", [1, 0, 0, 0], nested(10_000, 1, lambda v: {"k": v})),
                      (kelvara.InvalidArgumentError, DEEP)),
    "cyclic metadata": (lambda e: e.db.set("c", [1, 0, 0, 0], cyclic()), (kelvara.InvalidArgumentError, DEEP)),
    "deep filter": (lambda e: e.db.count(nested(10_000, {"g": 1}, lambda v: {"$not": v})),
                    (kelvara.InvalidArgumentError, DEEP)),
    # A lone surrogate has no UTF-8 form.
    "surrogate id": (lambda e: e.db.set("\ud800", [1, 0, 0, 0]),
                     (kelvara.InvalidArgumentError, re.compile(r"^argument 'id_or_items' holds a lone surrogate "
                                                               r"\(U\+D800 at index 0\)"))),
    "surrogate text": (lambda e: e.db.set([{"id": "c", "vector": [1, 0, 0, 0], "text": "x\udc80"}]),
                       (kelvara.InvalidArgumentError, re.compile(r"^argument 'id_or_items': Item 'c': 'text' holds "
                                                                 r"a lone surrogate \(U\+DC80 at index 1\)"))),
    "surrogate query": (lambda e: e.text_db().search_text("\ud800", 1),
                        (kelvara.InvalidArgumentError, re.compile("^argument 'query' holds a lone surrogate"))),
    # One wording for a vector of the wrong length, on every path.
    "dimension": (one_dimension_wording, None),
    # One message per integer argument, stating its range.
    "k 0": (lambda e: e.db.search([1, 0, 0, 0], k=0), (kelvara.InvalidArgumentError, "k must be at least 1, got 0")),
    "k -1": (lambda e: e.db.search([1, 0, 0, 0], k=-1), (kelvara.InvalidArgumentError, "k must be at least 1, got -1")),
    "text k 0": (lambda e: e.db.search_text("x", 0), (kelvara.InvalidArgumentError, "k must be at least 1, got 0")),
    "dimensions -1": (lambda e: kelvara.open(":memory:", dimensions=-1),
                      (kelvara.InvalidArgumentError, "dimensions must be between 0 and 4294967295, got -1")),
    "ef_search 0": (lambda e: kelvara.open(":memory:", ef_search=0),
                    (kelvara.InvalidArgumentError, "ef_search must be between 1 and 65535, got 0")),
    "ef_search set 0": (lambda e: setattr(e.db, "ef_search", 0),
                        (kelvara.InvalidArgumentError, "ef_search must be between 1 and 65535, got 0")),
    "m -1": (lambda e: kelvara.open(":memory:", m=-1), (kelvara.InvalidArgumentError, "m must be between 4 and 64, got -1")),
    # Text queries: 64 levels of parentheses, and one exclusion rule at every depth.
    "nesting 64": (text_nesting_of_64_is_read, None),
    "nesting 65": (lambda e: e.text_db().search_text("(" * 65 + "apple" + ")" * 65, 5),
                   (kelvara.QueryError, "Invalid query: Parentheses nested too deep: at most 64 levels")),
    "(-apple)": (lambda e: e.text_db().search_text("(-apple)", 5), (kelvara.QueryError, ONLY_EXCLUDING)),
    "+(-apple)": (lambda e: e.text_db().search_text("+(-apple)", 5), (kelvara.QueryError, ONLY_EXCLUDING)),
    "red (-apple)": (lambda e: e.text_db().search_text("red (-apple)", 5), (kelvara.QueryError, ONLY_EXCLUDING)),
    # open() refuses what would fail later.
    "embedding_fn str": (lambda e: kelvara.open(":memory:", dimensions=3, embedding_fn="openai"),
                         (TypeError, "argument 'embedding_fn': 'str' object is not callable")),
    "multi_vector key": (lambda e: kelvara.open(":memory:", dimensions=16, multi_vector={"foo": 1}),
                         (kelvara.InvalidArgumentError, "Unknown key 'foo' in multi_vector (allowed: repetitions, "
                                                        "partition_bits, d_proj, seed, pool_factor)")),
    "path-like": (paths_may_be_path_like, None),
    "missing directory": (lambda e: kelvara.open(str(e.tmp / "no" / "such" / "db")),
                          (kelvara.StorageError, re.compile(r"^Directory '.*/no/such' does not exist$"))),
    # NumPy arrays of any layout; a 2-D one where one query goes says so.
    "array layouts": (arrays_are_copied, None),
    "2-D query": (lambda e: e.db.search(np.ones((1, 4)), k=1),
                  (kelvara.InvalidArgumentError, "query is a 2-D array of shape (1, 4), but one query is a 1-D array "
                                                 "or a list of floats; use search_batch() for several queries")),
    # A write that raises changed nothing; metadata has one form.
    "refused text list": (refused_text_list_leaves_text_search_off, None),
    "no metadata": (metadata_has_one_form, None),
    "collection name": (lambda e: e.text_db().collection("n" * 201),
                        (kelvara.InvalidArgumentError, "Collection name must be at most 200 bytes in UTF-8, got 201")),
    "documented": (module_is_documented, None),
}


@pytest.mark.parametrize("call, expected", CONTRACT.values(), ids=CONTRACT.keys())
def test_the_python_contract(tmp_path, call, expected):
    env = Env(tmp_path)
    if expected is None:
        call(env)
        return
    cls, message = expected
    with pytest.raises(cls) as e:
        call(env)
    assert type(e.value) is cls or cls is TypeError and type(e.value) is TypeError
    if isinstance(message, re.Pattern):
        assert message.search(str(e.value)), str(e.value)
    else:
        assert str(e.value) == message
    # A refusal changed nothing.
    assert sorted(env.db.ids()) == ["a", "b"] and env.db.ef_search == 100
