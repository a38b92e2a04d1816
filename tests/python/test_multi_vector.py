"""Multi-vector databases: open() settings, token-set items, the two search
modes, refused single-vector writes, and documents surviving a crash."""

import os
import subprocess
import sys

import numpy as np
import pytest

import kelvara

DIM = 16
SMALL = {"repetitions": 2, "partition_bits": 3, "d_proj": 8}


def tokens(seed, n=6):
    return np.random.default_rng(seed).standard_normal((n, DIM), dtype=np.float32)


def items(count):
    return [{"id": f"d{i}", "vectors": tokens(i, 4 + i % 3).tolist(), "metadata": {"i": i}} for i in range(count)]


def maxsim(query, doc):
    return float((np.asarray(query) @ np.asarray(doc).T).max(axis=1).sum())


@pytest.fixture
def mdb():
    db = kelvara.open(":memory:", dimensions=DIM, multi_vector=SMALL)
    assert db.set(items(30)) == 30
    return db


@pytest.mark.parametrize(
    "settings, dims, message",
    [
        (True, 8, r"^d_proj \(16\) cannot exceed token_dim \(8\)$"),
        ({"partition_bits": 64}, DIM, None),
        ({"partition_bits": 20}, DIM, None),
        ({"repetitions": 0}, DIM, None),
        ({"d_proj": 0}, DIM, None),
    ],
)
def test_bad_settings_raise_before_any_file_is_written(tmp_path, settings, dims, message):
    path = tmp_path / "db"
    with pytest.raises(ValueError, match=message):
        kelvara.open(str(path), dimensions=dims, multi_vector=settings)
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match=message):
        kelvara.open(":memory:", dimensions=dims, multi_vector=settings)


def test_search_modes_and_refusals(mdb):
    assert mdb.is_multi_vector
    query = tokens(100, 3)
    off = mdb.search(query, 5, rerank=False, rerank_factor=8)
    assert [r["distance"] for r in off] == sorted(r["distance"] for r in off)
    on = mdb.search(query.tolist(), 5)
    scores = [r["distance"] for r in on]
    assert scores == sorted(scores, reverse=True)
    # Every slot is a candidate here: the exact MaxSim top 5.
    exact = sorted(((maxsim(query, tokens(i, 4 + i % 3)), f"d{i}") for i in range(30)), reverse=True)[:5]
    assert [r["id"] for r in on] == [i for _, i in exact]
    assert scores == pytest.approx([s for s, _ in exact], rel=1e-5)
    assert on[0]["metadata"] == {"i": int(on[0]["id"][1:])}

    with pytest.raises(Exception, match="^Metadata filters are not yet supported for multi-vector search$"):
        mdb.search(query, 5, filter={"i": 1})
    with pytest.raises(ValueError, match="^rerank_factor must be at least 1, got 0$"):
        mdb.search(query, 5, rerank_factor=0)


def test_single_vector_writes_are_refused(mdb):
    vec = [0.0] * 128
    for write in (
        lambda: mdb.set("s", vec),
        lambda: mdb.set(ids=["s"], vectors=[vec]),
        lambda: mdb.update("d0", vector=vec),
        lambda: mdb.update("d0", text="words"),
        lambda: mdb.merge_from(kelvara.open(":memory:", dimensions=128)),
    ):
        with pytest.raises(ValueError, match="multi-vector"):
            write()
    assert len(mdb) == 30
    # Documents still rerank against their own tokens.
    query = tokens(7, 2)
    top = mdb.search(query, 1)[0]
    assert top["distance"] == pytest.approx(maxsim(query, tokens(int(top["id"][1:]), 4 + int(top["id"][1:]) % 3)))


def test_unknown_item_keys_are_refused(mdb):
    # "text" and "vector" mean nothing to a token-set item: dropped silently,
    # they would look stored.
    for key in ("vector", "text", "meta"):
        with pytest.raises(ValueError) as e:
            mdb.set([{"id": "n", "vectors": tokens(1).tolist(), key: 1}])
        assert str(e.value) == f"Item 'n': unknown key '{key}' (allowed: id, vectors, metadata in a multi-vector database)"
    assert len(mdb) == 30


def test_dimensions_is_the_token_dimension(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=DIM, multi_vector=SMALL)
    assert db.dimensions == DIM and db.stats()["dimensions"] == DIM
    db.set(items(2))
    assert db.dimensions == DIM
    db.close()
    again = kelvara.open(path, dimensions=DIM)
    assert again.is_multi_vector and again.dimensions == DIM
    assert repr(again) == f"<kelvara.VectorDatabase path={path!r} dimensions={DIM} metric='ip' count=2>"
    again.close()
    with pytest.raises(ValueError) as e:
        kelvara.open(path, dimensions=2 * DIM)
    assert str(e.value) == f"dimensions={2 * DIM} conflicts with the existing database's dimensions={DIM}"


def test_a_failing_item_writes_nothing_of_the_list(mdb):
    bad = items(2) + [{"id": "x", "vectors": [[1.0] * (DIM - 1)]}] + [{"id": "y", "vectors": tokens(1).tolist()}]
    bad[0]["id"], bad[1]["id"] = "n0", "n1"
    with pytest.raises(ValueError, match="^Token 0 has dimension 15 but expected 16$"):
        mdb.set(bad)
    assert len(mdb) == 30 and "n0" not in mdb and "n1" not in mdb and "x" not in mdb


CHILD = """
import os, sys
import numpy as np
import kelvara
db = kelvara.open(sys.argv[1], dimensions=16, multi_vector={"repetitions": 2, "partition_bits": 3, "d_proj": 8})
db.set([{"id": f"d{i}", "vectors": np.random.default_rng(i).standard_normal((5, 16), dtype=np.float32).tolist()}
        for i in range(3)])
os._exit(0)
"""


def test_documents_survive_an_exit_without_flush(tmp_path):
    path = str(tmp_path / "db")
    subprocess.run([sys.executable, "-c", CHILD, path], check=True, env=dict(os.environ))
    db = kelvara.open(path)
    assert db.is_multi_vector and len(db) == 3
    query = tokens(50, 3)
    hits = db.search(query, 3)
    assert len(hits) == 3
    for h in hits:
        doc = np.random.default_rng(int(h["id"][1:])).standard_normal((5, DIM), dtype=np.float32)
        assert h["distance"] == pytest.approx(maxsim(query, doc), rel=1e-5)
    db.flush()
    db.close()
    again = kelvara.open(path, multi_vector=True)
    assert [(h["id"], h["distance"]) for h in again.search(query, 3)] == [(h["id"], h["distance"]) for h in hits]
