import os
import subprocess
import sys

import numpy as np
import pytest

import kelvara

# (arguments, exception, message) in the order open() checks them: the first
# failing check decides, an argument's own range first.
REFUSED = [
    (dict(m=3), ValueError, "m must be between 4 and 64, got 3"),
    (dict(m=65), ValueError, "m must be between 4 and 64, got 65"),
    (dict(m=3, quantization="pq"), ValueError, "m must be between 4 and 64, got 3"),
    (dict(quantization="pq"), ValueError, "Unknown quantization mode: 'pq'. Valid: True, 'sq8'"),
    (dict(quantization=1), ValueError, "quantization must be True, False, or 'sq8'"),
    (dict(quantization=1, m=16, ef_construction=8), ValueError,
     "quantization must be True, False, or 'sq8'"),
    (dict(m=16, ef_construction=8), ValueError, "ef_construction (8) must be >= m (16)"),
    (dict(ef_construction=65536), ValueError, "ef_construction must be between 1 and 65535, got 65536"),
    (dict(ef_search=70000), ValueError, "ef_search must be between 1 and 65535, got 70000"),
    (dict(ef_search=0), ValueError, "ef_search must be between 1 and 65535, got 0"),
    (dict(metric="cos"), ValueError, "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip"),
    (dict(metric="inner_product", m=16, ef_construction=8), ValueError,
     "ef_construction (8) must be >= m (16)"),
    (dict(dimensions=2**32), ValueError, "dimensions must be between 0 and 4294967295, got 4294967296"),
    (dict(multi_vector=1), ValueError,
     "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, seed, pool_factor}"),
    (dict(multi_vector={"repetitions": 300}), kelvara.InvalidArgumentError,
     "repetitions must be between 1 and 255, got 300"),
    (dict(multi_vector={"repetitions": 8, "pool": 2}), kelvara.InvalidArgumentError,
     "Unknown key 'pool' in multi_vector (allowed: repetitions, partition_bits, d_proj, seed, pool_factor)"),
    (dict(multi_vector={"seed": "x"}), TypeError, None),
    (dict(multi_vector=True, quantization=True), ValueError,
     "Multi-vector stores don't support quantization yet"),
    (dict(quantization=True, metric="cosine"), ValueError,
     "Quantization only supports L2 distance, got metric='cosine'"),
    (dict(quantization="Scalar", metric="DOT"), ValueError,
     "Quantization only supports L2 distance, got metric='DOT'"),
    (dict(config=5), TypeError, None),
    (dict(path=None), TypeError, "argument 'path': expected str, bytes or os.PathLike object, not NoneType"),
    (dict(path=5), TypeError, "argument 'path': expected str, bytes or os.PathLike object, not int"),
    (dict(embedding_fn="openai"), TypeError, "argument 'embedding_fn': 'str' object is not callable"),
]


@pytest.mark.parametrize("kwargs, exc, message", REFUSED)
def test_refused_options(kwargs, exc, message):
    kwargs = {"path": ":memory:", **kwargs}
    with pytest.raises(exc) as e:
        kelvara.open(**kwargs)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [dict(m=4), dict(m=64), dict(ef_construction=16), dict(ef_search=65535),
     dict(quantization="SQ8"), dict(quantization="Scalar"), dict(quantization=False),
     dict(quantization=np.bool_(True)), dict(quantization=True, metric="L2"),
     dict(quantization=True, metric="Euclidean"), dict(metric="COSINE"), dict(metric="dot"),
     dict(metric="ip"), dict(config={"hnsw": 5}), dict(dimensions=2**32 - 1)],
)
def test_accepted_options(kwargs):
    if "config" in kwargs:
        with pytest.warns(DeprecationWarning, match="^config= is deprecated"):
            db = kelvara.open(":memory:", **kwargs)
    else:
        db = kelvara.open(":memory:", **kwargs)
    assert db.stats()["path"] == ":memory:"


def test_in_memory_defaults():
    db = kelvara.open(":memory:")
    assert db.dimensions == 128 and db.ef_search == 100
    with pytest.raises(ValueError, match="^Vector dimension mismatch: expected 128, got 3$"):
        db.set("a", [1.0, 2.0, 3.0])
    small = kelvara.open(":memory:", dimensions=3, ef_search=40)
    assert small.set("a", [1.0, 2.0, 3.0]) == 1 and small.ef_search == 40


def test_unusable_paths_are_refused_by_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^path must not be empty$"):
        kelvara.open("")  # would be ".kelv" in the working directory
    with pytest.raises(ValueError, match="^path must not contain a NUL character$"):
        kelvara.open("db\x00.kelv")
    missing = tmp_path / "no" / "such"
    for path in (missing / "db", missing / "db.kelv"):
        with pytest.raises(kelvara.StorageError) as e:
            kelvara.open(str(path))
        assert str(e.value) == f"Directory '{missing}' does not exist"
    assert os.listdir(tmp_path) == []


def test_existing_plain_file_is_not_opened_in_memory(tmp_path):
    # Opening it in memory would lose every write without a word.
    plain = tmp_path / "notes.txt"
    plain.write_text("hello")
    with pytest.raises(ValueError, match="exists and is neither a directory nor a kelvara data file"):
        kelvara.open(str(plain))
    assert plain.read_text() == "hello"
    assert sorted(os.listdir(tmp_path)) == ["notes.txt"]


def test_a_log_holding_records_without_its_data_file_is_refused(tmp_path):
    # A directory whose data file is gone while its log still holds records:
    # no new data file goes there, SQ8 or not; without the log one does.
    path = tmp_path / "db"
    path.mkdir()
    code = f"""
import os, kelvara
db = kelvara.open({str(path)!r}, dimensions=2)
db.set("a", [1.0, 2.0])
os._exit(0)
"""
    subprocess.run([sys.executable, "-c", code], check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    os.remove(f"{path}.kelv")
    for settings in (dict(quantization=True), dict()):
        with pytest.raises(RuntimeError, match=r"^The data file '.*db\.kelv' is missing, but '.*db\.wal' of the "
                                               r"database remains: restore the data file, or remove it to create a "
                                               r"new database$"):
            kelvara.open(str(path), dimensions=2, **settings)
        assert not os.path.exists(f"{path}.kelv")
    os.remove(f"{path}.wal")
    with kelvara.open(str(path), dimensions=2, metric="cosine") as db:
        assert db.dimensions == 2 and repr(db).count("metric='cosine'") == 1


def test_open_checks_come_before_the_file_system(tmp_path):
    path = tmp_path / "db"
    with pytest.raises(ValueError):
        kelvara.open(str(path), m=2)
    assert not os.listdir(tmp_path)


def test_embedding_fn_is_kept_unchanged():
    def marker(texts):
        return [[0.0] for _ in texts]

    assert kelvara.open(":memory:", embedding_fn=marker).embedding_fn is marker
    assert kelvara.open(":memory:", embedding_fn=None).embedding_fn is None


def test_metric_reaches_the_store():
    db = kelvara.open(":memory:", dimensions=2, metric="COSINE")
    db.set("a", [1.0, 0.0])
    hit = db.search([1.0, 0.0], 1)[0]
    assert hit["distance"] == pytest.approx(0.0, abs=1e-6) and hit["score"] == pytest.approx(1.0)
