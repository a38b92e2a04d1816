"""Errors a program can catch: the exception classes and the refusals that name their argument."""
import os
import warnings

import pytest

import kelvara

V = [1.0, 2.0, 3.0]
U64 = "between 0 and 18446744073709551615"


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
    (lambda d: d.search(V, k=-1), kelvara.InvalidArgumentError, f"k must be {U64}, got -1"),
    (lambda d: d.search(V, k=2**70), kelvara.InvalidArgumentError, f"k must be {U64}, got {2**70}"),
    (lambda d: d.search(V, 2, ef=-5), kelvara.InvalidArgumentError, f"ef must be {U64}, got -5"),
    (lambda d: d.search_batch([V], k=-1), kelvara.InvalidArgumentError, f"k must be {U64}, got -1"),
    (lambda d: d.search_hybrid(V, "x", rrf_k=-1), kelvara.InvalidArgumentError, f"rrf_k must be {U64}, got -1"),
    (lambda d: d.search_text("x", -2), kelvara.InvalidArgumentError, f"k must be {U64}, got -2"),
    (lambda d: kelvara.open(":memory:", dimensions=-1), kelvara.InvalidArgumentError,
     f"dimensions must be {U64}, got -1"),
    (lambda d: kelvara.open(":memory:", ef_construction=-1), kelvara.InvalidArgumentError,
     f"ef_construction must be {U64}, got -1"),
    (lambda d: kelvara.open(":memory:", multi_vector={"repetitions": 10**6}), kelvara.InvalidArgumentError,
     "repetitions must be between 0 and 255, got 1000000"),
    (lambda d: setattr(d, "ef_search", -1), kelvara.InvalidArgumentError, f"ef_search must be {U64}, got -1"),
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
     "Vector dimension mismatch: store expects 3, got 2"),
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
    for query, position in (("-apple", 0), ("(" * 70 + "apple", 63), ("x" * 70000, 65536)):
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
