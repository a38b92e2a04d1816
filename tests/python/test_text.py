"""Text search, hybrid search and text written through set() and update()."""
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import kelvara

F32 = np.float32


def fruit_db(path=":memory:"):
    db = kelvara.open(path, dimensions=4)
    db.set([
        {"id": "a", "vector": [0, 0, 0, 0], "text": "apple"},
        {"id": "b", "vector": [3, 4, 0, 0], "text": "banana"},
        {"id": "c", "vector": [10, 0, 0, 0], "text": "cherry"},
    ])
    return db


def test_hybrid_end_to_end_with_subscores():
    db = fruit_db()
    assert db.has_text_search() is True
    hits = db.search_hybrid([0, 0, 0, 0], "banana", k=3, subscores=True)
    assert [list(h) for h in hits] == [["id", "score", "metadata", "keyword_score", "semantic_score"]] * 3
    got = [(h["id"], F32(h["score"]), h["keyword_score"], h["semantic_score"]) for h in hits]
    assert got == [
        ("b", F32(0.016261237), F32(0.98082924), 5.0),
        ("a", F32(0.008196721), None, 0.0),
        ("c", F32(0.007936508), None, 10.0),
    ]
    assert hits[0]["metadata"] == {"text": "banana"}
    plain = db.search_hybrid([0, 0, 0, 0], "banana", k=3)
    assert [list(h) for h in plain] == [["id", "score", "metadata"]] * 3
    assert [h["id"] for h in plain] == ["b", "a", "c"]


def test_search_text_results_and_dead_ids():
    db = fruit_db()
    assert db.search_text("banana", 5) == [
        {"id": "b", "score": pytest.approx(0.98082924), "metadata": {"text": "banana"}}]
    assert db.search_text("   ", 5) == []
    db.delete("b")
    assert db.search_text("banana", 5) == []
    with pytest.raises(kelvara.QueryError, match='^Invalid query: Syntax Error: "banana$'):
        db.search_text('"banana', 5)
    with pytest.raises(kelvara.QueryError, match="^Invalid query: Field does not exist: 'color'$"):
        db.search_text("color:red", 5)
    # The class comes from the kind of failure, never from the query's words.
    for query in ('"image dimensions', '"not found', '"does not exist'):
        with pytest.raises(kelvara.QueryError, match="^Invalid query: Syntax Error: "):
            db.search_text(query, 5)


def test_argument_errors_touch_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = fruit_db(path)
    db.flush()
    data = path + ".kelv"
    before = os.stat(data)
    v = [0, 0, 0, 0]
    cases = [
        (dict(k=0), ValueError, "k must be greater than 0"),
        (dict(rrf_k=0), ValueError, "rrf_k must be greater than 0"),
        (dict(alpha=1.5), ValueError, "alpha must be between 0.0 and 1.0, got 1.5"),
        (dict(alpha=2.0), ValueError, "alpha must be between 0.0 and 1.0, got 2"),
        (dict(alpha=float("nan")), ValueError, "alpha must be between 0.0 and 1.0, got NaN"),
        (dict(alpha=1e40), ValueError, "alpha must be between 0.0 and 1.0, got inf"),
        (dict(alpha=3e38), ValueError,
         "alpha must be between 0.0 and 1.0, got 300000000000000000000000000000000000000"),
        (dict(alpha=-1e-30), ValueError,
         "alpha must be between 0.0 and 1.0, got -0.000000000000000000000000000001"),
    ]
    for kwargs, exc, message in cases:
        with pytest.raises(exc) as info:
            db.search_hybrid(v, "apple", **kwargs)
        assert str(info.value) == message, kwargs
    with pytest.raises(ValueError, match="^query_text is required when query_vector is provided$"):
        db.search_hybrid(v)
    with pytest.raises(ValueError, match="^k must be greater than 0$"):
        db.search_text("apple", 0)
    after = os.stat(data)
    assert (before.st_ino, before.st_mtime_ns, before.st_size) == (after.st_ino, after.st_mtime_ns, after.st_size)
    # Edge weights pass.
    assert db.search_hybrid(v, "apple", alpha=0.0)
    assert db.search_hybrid(v, "apple", alpha=1.0)


def test_no_text_index_check_order(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=4)
    db.set("a", [0, 0, 0, 0])
    db.flush()
    before = os.stat(path + ".kelv")
    with pytest.raises(ValueError, match="dimension"):
        db.search_hybrid([0, 0], "apple")
    for call in (lambda: db.search_hybrid([0, 0, 0, 0], "apple"), lambda: db.search_text("apple", 3)):
        with pytest.raises(kelvara.InvalidArgumentError, match=r"^Text search not enabled\. Call enable_text_search\(\) first\.$"):
            call()
    after = os.stat(path + ".kelv")
    assert (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)
    assert not os.path.exists(os.path.join(path, "text_index"))


def test_enable_text_search_and_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=2)
    with pytest.raises(kelvara.InvalidArgumentError):
        db.enable_text_search(buffer_mb=14)
    assert db.has_text_search() is False
    db.enable_text_search(buffer_mb=100)
    db.enable_text_search(buffer_mb=14)  # already on: nothing changes
    assert db.has_text_search() is True
    db.set([{"id": "x", "vector": [1, 2], "text": "hello world"}])
    db.close()
    db = kelvara.open(path, dimensions=2)
    assert db.has_text_search() is True
    assert [h["id"] for h in db.search_text("hello", 3)] == ["x"]


def text_db(path):
    db = kelvara.open(path, dimensions=2)
    db.set([{"id": f"r{i}", "vector": [i, 1], "text": f"word{i % 5} common w{i}"} for i in range(40)])
    db.set("plain", [0, 0], metadata={"n": 1})
    answers = [db.search_text(q, 10) for q in ("word3", "common w7", '"common w12"')]
    db.close()
    return answers


@pytest.mark.parametrize("damage", ["flip iamglass", "truncate postlist.glass", "remove meta.json",
                                    "garbage meta.json", "remove every engine file"])
def test_a_damaged_text_index_is_rebuilt_from_the_records(tmp_path, damage):
    path = str(tmp_path / "db")
    answers = text_db(path)
    index = os.path.join(path, "text_index")
    how, name = damage.split(" ", 1)
    target = os.path.join(index, name)
    if how == "flip":
        with open(target, "r+b") as f:
            f.seek(58)
            byte = f.read(1)
            f.seek(58)
            f.write(bytes([byte[0] ^ 0x10]))
    elif how == "truncate":
        os.truncate(target, os.path.getsize(target) // 2)
    elif how == "garbage":
        with open(target, "w") as f:
            f.write("{")
    elif name == "meta.json":
        os.remove(target)
    else:
        for f in os.listdir(index):
            if f == "iamglass" or f.endswith(".glass"):
                os.remove(os.path.join(index, f))
    with pytest.warns(RuntimeWarning, match=f"^The text index at '{index}' was rebuilt from the records' text: "):
        db = kelvara.open(path, dimensions=2)
    assert db.has_text_search() is True
    assert [db.search_text(q, 10) for q in ("word3", "common w7", '"common w12"')] == answers
    db.close()
    # Rebuilt once: the next open finds it whole.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        db = kelvara.open(path, dimensions=2)
    assert db.search_text("word3", 10) == answers[0]


def test_every_open_route_finds_the_text_index(tmp_path):
    # A directory holding a text index but no data file (the data file of
    # path "A" lies beside it, "A.kelv").
    path = str(tmp_path / "A")
    db = kelvara.open(path, dimensions=2)
    db.set([{"id": "x", "vector": [1, 2], "text": "hello"}])
    db.close()
    os.remove(path + ".kelv")
    os.remove(path + ".wal")
    db = kelvara.open(path, dimensions=2)
    assert db.has_text_search() is True
    assert db.search_text("hello", 3) == []  # its text belongs to no record here
    # A second handle on the same directory meets the index's writer lock.
    with pytest.raises(kelvara.LockedError, match="^Failed to acquire Lockfile: "):
        kelvara.open(path + "/.", dimensions=2)
    db.set([{"id": "y", "vector": [1, 2], "text": "hello"}])
    db.close()
    db = kelvara.open(path, dimensions=2)
    assert [h["id"] for h in db.search_text("hello", 3)] == ["y"]
    # A collection opens its text index the same way.
    col = db.collection("c")
    col.set([{"id": "z", "vector": [1, 2], "text": "hello"}])
    db.close()
    db = kelvara.open(path, dimensions=2)
    col = db.collection("c")
    assert col.has_text_search() is True
    assert [h["id"] for h in col.search_text("hello", 3)] == ["z"]


def test_query_size_limit():
    db = fruit_db()
    longest = ("banana " * 10000)[:65536]
    assert [h["id"] for h in db.search_text(longest, 3)] == ["b"]
    for query in (longest + " ", '"' * 65537, "color:red " * 7000):
        with pytest.raises(ValueError, match="^Invalid query: Query too long: [0-9]+ bytes, the limit is 65536$"):
            db.search_text(query, 3)
    with pytest.raises(ValueError, match="^Invalid query: Query too long: "):
        db.search_hybrid([0, 0, 0, 0], longest + " ", k=3)


def test_filter_renumbers_text_ranks():
    db = kelvara.open(":memory:", dimensions=2)
    db.set([
        {"id": "x", "vector": [5, 0], "text": "word", "metadata": {"lang": "de"}},
        {"id": "y", "vector": [6, 0], "text": "word filler filler filler", "metadata": {"lang": "en"}},
    ])
    assert [h["id"] for h in db.search_text("word", 5)] == ["x", "y"]
    hits = db.search_hybrid([0, 0], "word", k=5, filter={"lang": "en"}, alpha=0.0)
    assert [(h["id"], F32(h["score"])) for h in hits] == [("y", F32(1) / F32(61))]


def test_item_list_with_text_is_written_whole_or_not_at_all():
    db = kelvara.open(":memory:", dimensions=2)
    db.set([{"id": "keep", "vector": [9, 9], "text": "original"}])
    with pytest.raises(ValueError, match="^Vector 2 dimension mismatch: expected 2, got 3$"):
        db.set([
            {"id": "p", "vector": [1, 0], "text": "first"},
            {"id": "q", "vector": [0, 1]},
            {"id": "keep", "vector": [1, 2, 3], "text": "replacement"},
            {"id": "s", "vector": [1, 1], "text": "fourth"},
        ])
    assert sorted(db.ids()) == ["keep"]
    # The refused write changed no search result.
    assert [h["id"] for h in db.search_text("original", 5)] == ["keep"]
    for word in ("replacement", "fourth", "first"):
        assert db.search_text(word, 5) == []


def test_update_with_text_reindexes():
    db = fruit_db()
    db.update("a", text="avocado")
    assert db.get("a")["metadata"] == {"text": "avocado"}
    assert db.search_text("apple", 5) == []
    assert [h["id"] for h in db.search_text("avocado", 5)] == ["a"]
    # Without a text index, update() keeps the text in the metadata only.
    plain = kelvara.open(":memory:", dimensions=1)
    plain.set("z", [1.0])
    plain.update("z", text="zebra")
    assert plain.has_text_search() is False
    assert plain.get("z")["metadata"] == {"text": "zebra"}


def test_text_survives_a_crash(tmp_path):
    path = str(tmp_path / "db")
    child = textwrap.dedent(f"""
        import os, kelvara
        db = kelvara.open({path!r}, dimensions=2)
        db.set([{{"id": "old", "vector": [0, 1], "text": "ancient"}}])
        db.flush()
        db.set([{{"id": "a", "vector": [1, 0], "text": "alpha words"}},
                {{"id": "b", "vector": [0, 2], "text": "beta words"}}])
        db.delete("old")
        os._exit(0)  # no flush, no close
    """)
    subprocess.run([sys.executable, "-c", child], check=True)
    db = kelvara.open(path, dimensions=2)
    assert sorted(h["id"] for h in db.search_text("words", 5)) == ["a", "b"]
    assert db.search_text("ancient", 5) == []
    db.close()
    # A database re-created over the same directory does not find that text.
    os.remove(path + ".kelv")
    os.remove(path + ".wal")
    db = kelvara.open(path, dimensions=2)
    db.set([{"id": "n", "vector": [1, 1], "text": "new words"}])
    assert [h["id"] for h in db.search_text("words", 5)] == ["n"]


def test_a_text_search_after_a_write_writes_no_data_file(tmp_path):
    # The search makes the new text searchable by committing the text index
    # alone: the data file stays as the last flush left it, the log keeps
    # the write, and a crash right after still reopens with it.
    path = str(tmp_path / "db")
    child = textwrap.dedent(f"""
        import os, kelvara
        db = kelvara.open({path!r}, dimensions=2)
        db.enable_text_search()
        db.set([{{"id": "old", "vector": [0, 1], "text": "ancient words"}}])
        db.flush()
        before = os.stat({path!r} + ".kelv")
        wal = os.path.getsize({path!r} + ".wal")
        db.set([{{"id": "new", "vector": [1, 0], "text": "fresh words"}}])
        assert [h["id"] for h in db.search_text("fresh", 5)] == ["new"]
        assert [h["id"] for h in db.search_hybrid([1, 0], "fresh", k=1)] == ["new"]
        after = os.stat({path!r} + ".kelv")
        assert (before.st_ino, before.st_mtime_ns, before.st_size) == (after.st_ino, after.st_mtime_ns, after.st_size)
        assert os.path.getsize({path!r} + ".wal") > wal
        os._exit(0)  # no flush, no close
    """)
    subprocess.run([sys.executable, "-c", child], check=True)
    db = kelvara.open(path, dimensions=2)
    assert sorted(h["id"] for h in db.search_text("words", 5)) == ["new", "old"]


def _rrf(vector_ids, text_ids, rrf_k=60, alpha=0.5):
    a, w = F32(alpha), F32(1) - F32(alpha)
    scores = {}
    for i, x in enumerate(vector_ids):
        scores[x] = scores.get(x, F32(0)) + (F32(1) / F32(rrf_k + 1 + i)) * a
    for i, x in enumerate(text_ids):
        scores[x] = scores.get(x, F32(0)) + (F32(1) / F32(rrf_k + 1 + i)) * w
    return scores


def test_hybrid_matches_numpy_fusion():
    rng = np.random.default_rng(7)
    words = [f"w{i}" for i in range(40)]
    db = kelvara.open(":memory:", dimensions=8)
    items = []
    for i in range(400):
        text = " ".join(rng.choice(words, size=rng.integers(1, 8)))
        items.append({"id": f"r{i}", "vector": rng.standard_normal(8).astype(np.float32).tolist(), "text": text})
    db.set(items)
    for _ in range(200):
        q = rng.standard_normal(8).astype(np.float32)
        text = " ".join(rng.choice(words, size=rng.integers(1, 3)))
        k = int(rng.integers(1, 15))
        alpha = float(rng.choice([0.5, 0.3, 1.0]))
        vec = [h["id"] for h in db.search(q, k=2 * k)]
        txt = [h["id"] for h in db.search_text(text, 2 * k)]
        want = _rrf(vec, txt, alpha=alpha)
        got = db.search_hybrid(q, text, k=k, alpha=alpha)
        assert len(got) == min(k, len(want))
        for h in got:
            assert F32(h["score"]) == want[h["id"]]
        # Best first, and nothing better was left out.
        scores = [F32(h["score"]) for h in got]
        assert scores == sorted(scores, reverse=True)
        assert scores == sorted(want.values(), reverse=True)[: len(got)]
