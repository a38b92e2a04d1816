import importlib
import importlib.metadata
import subprocess
import inspect
import sys

import pytest

import kelvara


def test_module_surface():
    assert kelvara.__all__ == ["open", "VectorDatabase", "VectorDatabaseIdIterator", "Error",
                               "InvalidArgumentError", "QueryError", "NotFoundError", "ClosedError",
                               "LockedError", "CorruptionError", "StorageError"]
    assert [n for n in vars(kelvara) if n in kelvara.__all__] == kelvara.__all__
    assert kelvara.__doc__.startswith("An embedded vector database.\n\n")
    assert not hasattr(kelvara, "VectorDatabaseIterator")
    assert kelvara.open.__module__ == "kelvara"


def test_version_is_the_package_version():
    assert kelvara.__version__ == importlib.metadata.version("kelvara")
    assert "__version__" not in kelvara.__all__


@pytest.mark.parametrize("kwargs, shown", [
    (dict(dimensions=2), "path=':memory:' dimensions=2 metric='l2' count=1"),
    (dict(dimensions=2, metric="DOT"), "path=':memory:' dimensions=2 metric='ip' count=1"),
    (dict(dimensions=2, metric="cosine"), "path=':memory:' dimensions=2 metric='cosine' count=1"),
])
def test_repr_shows_path_dimensions_metric_and_count(kwargs, shown):
    db = kelvara.open(":memory:", **kwargs)
    db.set("a", [1.0, 0.5])
    assert repr(db) == f"<kelvara.VectorDatabase {shown}>"


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("kelvara")
    try:
        again = importlib.import_module("kelvara")
        assert again is first
    finally:
        sys.modules["kelvara"] = first


@pytest.mark.parametrize("cls", [kelvara.VectorDatabase, kelvara.VectorDatabaseIdIterator])
def test_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


def test_iterator_types(db):
    it = iter(db)
    assert type(it).__name__ == "VectorDatabaseIterator"
    assert type(db.ids()) is kelvara.VectorDatabaseIdIterator
    with pytest.raises(TypeError):
        type(it)()


# Name -> the parameter list the interpreter must report.
SIGNATURES = {
    "set": "(self, /, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
    "metadatas=None, document=None, documents=None)",
    "delete": "(self, /, ids)",
    "delete_by_filter": "(self, /, filter)",
    "count": "(self, /, filter=None)",
    "update": "(self, /, id, vector=None, metadata=None, text=None)",
    "get": "(self, /, id)",
    "get_batch": "(self, /, ids)",
    "__enter__": "(self, /)",
    "__exit__": "(self, /, _exc_type, _exc_val, _exc_tb)",
    "is_empty": "(self, /)",
    "ids": "(self, /)",
    "items": "(self, /)",
    "exists": "(self, /, id)",
    "stats": "(self, /)",
    "search": "(self, /, query, k, ef=None, filter=None, max_distance=None, rerank=None, "
    "rerank_factor=None)",
    "_debug_search_timing": "(self, /, query, k, n_iterations=100)",
    "search_batch": "(self, /, queries, k, ef=None, filter=None, max_distance=None)",
    "enable_text_search": "(self, /, buffer_mb=None)",
    "has_text_search": "(self, /)",
    "search_text": "(self, /, query, k)",
    "search_hybrid": "(self, /, query_vector, query_text=None, k=10, filter=None, alpha=None, "
    "rrf_k=None, subscores=None)",
    "collection": "(self, /, name, embedding_fn=None)",
    "collections": "(self, /)",
    "delete_collection": "(self, /, name)",
    "flush": "(self, /)",
    "close": "(self, /)",
    "compact": "(self, /)",
    "merge_from": "(self, /, other)",
    "optimize": "(self, /)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_method_signatures(name):
    method = getattr(kelvara.VectorDatabase, name)
    assert str(inspect.signature(method)) == SIGNATURES[name]
    assert method.__doc__ and "--" not in method.__doc__.splitlines()[0]


def test_open_signature_and_doc():
    sig = inspect.signature(kelvara.open)
    assert list(sig.parameters) == [
        "path", "dimensions", "m", "ef_construction", "ef_search", "quantization",
        "metric", "multi_vector", "config", "embedding_fn",
    ]
    assert sig.parameters["dimensions"].default == 0
    assert kelvara.open.__doc__.startswith("Open or create a vector database.")


def test_set_keyword_only_parameters(db):
    params = inspect.signature(kelvara.VectorDatabase.set).parameters
    kw_only = [n for n, p in params.items() if p.kind is p.KEYWORD_ONLY]
    assert kw_only == ["ids", "vectors", "metadatas", "document", "documents"]
    with pytest.raises(TypeError):
        db.set("a", [1.0, 2.0, 3.0], None, ["a"])


def test_argument_call_errors(db):
    with pytest.raises(TypeError, match="missing required argument 'id'"):
        db.get()
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        db.get("a", nope=1)
    with pytest.raises(TypeError, match="multiple values for argument 'id'"):
        db.get("a", id="a")
    with pytest.raises(TypeError, match="at most 1 positional"):
        db.get("a", "b")


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError) as e:
        kelvara.open(":memory:", dimensions="x")
    assert str(e.value).startswith("argument 'dimensions': ")
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(kelvara.InvalidArgumentError,
                       match="^dimensions must be between 0 and 4294967295, got -1$"):
        kelvara.open(":memory:", dimensions=-1)
    with pytest.raises(TypeError, match="^argument 'dimensions': "):
        kelvara.open(":memory:", dimensions=None)


def test_properties(db):
    assert db.dimensions == 3
    assert db.is_multi_vector is False
    assert db.embedding_fn is None
    with pytest.raises(AttributeError):
        db.dimensions = 4
    with pytest.raises(AttributeError):
        db.is_multi_vector = True
    db.ef_search = 1
    assert db.ef_search == 1
    db.ef_search = 64
    with pytest.raises(kelvara.InvalidArgumentError):
        db.ef_search = -1
    with pytest.raises(TypeError):
        db.ef_search = "wide"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del db.ef_search
    assert db.ef_search == 64
    fn = lambda docs: [[0.0, 0.0, 0.0] for _ in docs]  # noqa: E731
    assert kelvara.open(":memory:", embedding_fn=fn).embedding_fn is fn


def test_ef_search_keeps_to_sixteen_bits(db):
    with pytest.raises(ValueError):
        db.ef_search = 65536
    db.ef_search = 65535
    assert db.ef_search == 65535


def test_user_code_may_call_a_method_that_runs_alone():
    # An embedding function runs while set() converts its arguments, before
    # the database is entered: a method that runs alone, called from it,
    # neither fails nor waits for the set() that called it.
    seen = []

    def embed(docs):
        holder.ef_search = 10
        seen.append(holder.ef_search)
        return [[1.0, 2.0, 3.0]] * len(docs)

    holder = kelvara.open(":memory:", dimensions=3, embedding_fn=embed)
    holder.set("a", document="text")
    assert seen == [10]
    assert holder.ef_search == 10 and "a" in holder


def test_abort_is_not_an_exception():
    # A query that may be an array needs NumPy's array type; without NumPy
    # the operation aborts,
    # and the abort passes by handlers for Exception.
    code = (
        "import array, sys\n"
        "sys.modules['numpy'] = None\n"
        "import kelvara\n"
        "db = kelvara.open(':memory:', dimensions=1)\n"
        "try:\n"
        "    try:\n"
        "        db.search(array.array('f', [1.0]), 1)\n"
        "    except Exception:\n"
        "        print('caught as Exception')\n"
        "except BaseException as e:\n"
        "    print(type(e).__bases__[0].__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "BaseException Failed to access NumPy array API capsule"
