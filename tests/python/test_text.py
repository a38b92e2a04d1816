"""Text search, hybrid search and text written through set() and update()."""
import os
import shutil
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
    # Plain text is a query: an open quote, a spaced dash, a word before a
    # colon are read as words.
    db.set([{"id": "p", "vector": [0, 0, 0, 1], "text": "LWP::UserAgent with caching - perl"}])
    for query in ('"cherry', "cherry - pie", "Library: cherry", "C(++) cherry", "cherry)"):
        assert [h["id"] for h in db.search_text(query, 5)] == ["c"], query
    assert [h["id"] for h in db.search_text("LWP::UserAgent with caching - perl", 5)] == ["p"]
    with pytest.raises(kelvara.QueryError, match="^Invalid query: Only excluding terms given$"):
        db.search_text("-cherry", 5)
    # The class comes from the kind of failure, never from the query's words.
    for words in ("image dimensions", "not found", "does not exist"):
        with pytest.raises(kelvara.QueryError, match=r"^Invalid query: Parentheses nested too deep: at most 64 levels$"):
            db.search_text("(" * 70 + words, 5)


# The query's rules hold at every depth: 64 levels of parentheses, and
# excluded clauses alone refused in a group as in the whole query (at the
# position of the group).
@pytest.mark.parametrize("query, ids, position", [
    ("(" * 64 + "cherry" + ")" * 64, ["c"], None),
    ("(" * 64 + "cherry", ["c"], None),
    ("(" * 65 + "cherry" + ")" * 65, "Invalid query: Parentheses nested too deep: at most 64 levels", 64),
    ("x (" * 65 + "cherry", "Invalid query: Parentheses nested too deep: at most 64 levels", 3 * 64 + 2),
    ("-cherry", "Invalid query: Only excluding terms given", 0),
    ("-(cherry)", "Invalid query: Only excluding terms given", 0),
    ("(-cherry)", "Invalid query: Only excluding terms given", 0),
    ("+(-cherry)", "Invalid query: Only excluding terms given", 1),
    ("banana (-cherry)", "Invalid query: Only excluding terms given", 7),
    ("banana (apple (-cherry -x))", "Invalid query: Only excluding terms given", 14),
    ("banana -cherry", ["b"], None),
    ("banana (apple -cherry)", ["a", "b"], None),
    ("+(banana -cherry)", ["b"], None),
    ("-(banana cherry) apple", ["a"], None),
])
def test_nesting_and_exclusion_at_every_depth(query, ids, position):
    db = fruit_db()
    if position is None:
        assert [h["id"] for h in db.search_text(query, 5)] == ids
        return
    with pytest.raises(kelvara.QueryError) as e:
        db.search_text(query, 5)
    assert str(e.value) == ids and e.value.position == position


def test_argument_errors_touch_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = fruit_db(path)
    db.flush()
    data = path + ".kelv"
    before = os.stat(data)
    v = [0, 0, 0, 0]
    cases = [
        (dict(k=0), ValueError, "k must be at least 1, got 0"),
        (dict(rrf_k=0), ValueError, "rrf_k must be at least 1, got 0"),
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
    with pytest.raises(ValueError, match="^k must be at least 1, got 0$"):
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
    # The directory "A" holds the text index of the database whose data file
    # lies beside it, "A.kelv".
    path = str(tmp_path / "A")
    db = kelvara.open(path, dimensions=2)
    db.set([{"id": "x", "vector": [1, 2], "text": "hello"}])
    db.close()
    # "A/." names that directory too, with a data file of its own ("A/..kelv")
    # that does not exist: the text index is not a new database's.
    with pytest.raises(kelvara.CorruptionError, match=r"^The data file '.*A/\.\.kelv' is missing, but '.*A/\./text_index' of "
                                           r"the database remains"):
        kelvara.open(path + "/.", dimensions=2)
    assert not os.path.exists(path + "/..kelv")
    db = kelvara.open(path, dimensions=2)
    assert [h["id"] for h in db.search_text("hello", 3)] == ["x"]
    # A collection opens its text index the same way.
    col = db.collection("c")
    col.set([{"id": "z", "vector": [1, 2], "text": "hello"}])
    db.close()
    db = kelvara.open(path, dimensions=2)
    col = db.collection("c")
    assert col.has_text_search() is True
    assert [h["id"] for h in col.search_text("hello", 3)] == ["z"]


@pytest.mark.parametrize("how", ["removed", "emptied"])
def test_a_missing_text_index_is_rebuilt_from_the_records(tmp_path, how):
    path = str(tmp_path / "db")
    answers = text_db(path)
    index = os.path.join(path, "text_index")
    shutil.rmtree(index)
    if how == "emptied":
        os.mkdir(index)
    with pytest.warns(RuntimeWarning, match=f"^The text index at '{index}' was rebuilt from the records' text: "
                                            "no index was found$"):
        db = kelvara.open(path)
    assert db.has_text_search() is True
    assert [db.search_text(q, 10) for q in ("word3", "common w7", '"common w12"')] == answers
    db.close()


def test_enable_text_search_indexes_the_text_records_carry(tmp_path):
    for path in (":memory:", str(tmp_path / "db")):
        db = kelvara.open(path, dimensions=1)
        db.set("a", [1.0], metadata={"text": "apple pie"})
        db.set("b", [2.0])
        db.update("b", text="banana pie")
        db.enable_text_search()
        assert sorted(h["id"] for h in db.search_text("pie", 5)) == ["a", "b"]
        db.close()


def text_answers(db, queries):
    return {q: sorted((h["id"], h["score"]) for h in db.search_text(q, 50)) for q in queries}


def test_the_text_index_equals_the_records_text(tmp_path):
    # Every way a record's text can change, then the answers compared with
    # those of an index rebuilt from the records.
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=2)
    db.set([{"id": i, "vector": [n, 1], "text": f"old{i} shared"} for n, i in enumerate("abcdefg")])
    db.set("a", [1, 1])                                 # replaced without text
    db.set([{"id": "b", "vector": [2, 1]}])             # an item without text
    db.update("c", metadata={"k": 1})                   # new metadata without "text"
    db.update("d", vector=[4, 4])                       # keeps its metadata, so its text
    db.delete("e")
    db.set("f", [5, 5], metadata={"text": "newf"})      # text in the metadata alone
    db.set([{"id": "g", "vector": [6, 6], "text": "newg"}])
    other = kelvara.open(":memory:", dimensions=2)
    other.set([{"id": "h", "vector": [7, 7], "text": "oldh shared"}])
    db.merge_from(other)
    queries = ["olda", "oldb", "oldc", "oldd", "olde", "oldf", "oldg", "oldh", "newf", "newg", "shared"]
    expected = {"oldd": ["d"], "oldh": ["h"], "newf": ["f"], "newg": ["g"], "shared": ["d", "h"]}
    live = text_answers(db, queries)
    assert {q: [i for i, _ in hits] for q, hits in live.items()} == {q: expected.get(q, []) for q in queries}
    db.compact()
    assert text_answers(db, queries) == live
    db.close()
    db = kelvara.open(path)
    assert text_answers(db, queries) == live
    db.close()
    shutil.rmtree(os.path.join(path, "text_index"))
    with pytest.warns(RuntimeWarning, match="rebuilt from the records' text"):
        db = kelvara.open(path)
    assert text_answers(db, queries) == live


def test_text_given_with_metadata_that_cannot_hold_it_is_refused():
    db = kelvara.open(":memory:", dimensions=1)
    db.set([{"id": "l", "vector": [1.0], "metadata": [1, 2]}])
    db.enable_text_search()
    message = "^Text for 'l' needs metadata that is an object, got array$"
    with pytest.raises(ValueError, match=message):
        db.set([{"id": "l", "vector": [2.0], "text": "lost", "metadata": [1, 2]}])
    with pytest.raises(ValueError, match=message):
        db.update("l", text="lost")
    assert db.get("l") == {"id": "l", "vector": [1.0], "metadata": [1, 2]}
    assert db.search_text("lost", 5) == []


def test_the_log_replay_gives_the_index_the_live_process_had(tmp_path):
    path = str(tmp_path / "db")
    child = textwrap.dedent(f"""
        import os, signal, kelvara
        db = kelvara.open({path!r}, dimensions=2)
        db.set([{{"id": "a", "vector": [1, 0], "text": "alpha"}},
                {{"id": "b", "vector": [0, 1], "text": "beta"}},
                {{"id": "c", "vector": [1, 1], "text": "gamma"}}])
        db.flush()
        db.delete("a")
        db.set("a", [2, 0])
        db.update("b", metadata={{"k": 1}})
        db.set([{{"id": "c", "vector": [1, 2]}}])
        db.set([{{"id": "c", "vector": [1, 3], "text": "delta"}}])
        assert [db.search_text(q, 5) for q in ("alpha", "beta", "gamma")] == [[], [], []]
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    assert subprocess.run([sys.executable, "-c", child]).returncode == -9
    for _ in range(2):
        db = kelvara.open(path)
        assert [db.search_text(q, 5) for q in ("alpha", "beta", "gamma")] == [[], [], []]
        assert [h["id"] for h in db.search_text("delta", 5)] == ["c"]
        db.close()


ENABLE_CHILD = """
import os, resource, signal, sys, kelvara
path, limit = sys.argv[1], int(sys.argv[2])
db = kelvara.open(path, dimensions=2)
db.set("a", [1, 0], metadata={"text": "apple"})
db.flush()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    db.enable_text_search()
except RuntimeError as e:
    assert "File too large" in str(e), str(e)
    assert db.has_text_search() is False
    assert not os.path.exists(os.path.join(path, "text_index"))
    print("refused", flush=True)
else:
    assert [h["id"] for h in db.search_text("apple", 5)] == ["a"]
    print("enabled", flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("limit, outcome", [(100, "refused"), (4096, "refused"), (1 << 20, "enabled")])
def test_enable_text_search_is_durable_and_visible_together_or_neither(tmp_path, limit, outcome):
    path = str(tmp_path / "db")
    out = subprocess.run([sys.executable, "-c", ENABLE_CHILD, path, str(limit)], capture_output=True, text=True)
    assert out.returncode == -9 and out.stdout == outcome + "\n", out.stderr
    db = kelvara.open(path)
    assert db.has_text_search() is (outcome == "enabled")
    if outcome == "enabled":
        assert [h["id"] for h in db.search_text("apple", 5)] == ["a"]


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


def test_filtered_hybrid_ranks_text_among_passing_records():
    # 2,800 failing records hold just "shared topic" and outrank the 50
    # passing ones that hold it in longer texts; 150 other records pass
    # without the words. Each side must bring its best passing hits.
    rng = np.random.default_rng(3)
    db = kelvara.open(":memory:", dimensions=4)
    items = []
    for i in range(3000):
        passing = i % 15 == 0
        text = "shared topic" if not passing else "shared topic in a longer note" if i % 60 == 0 else "other words"
        items.append({"id": f"d{i}", "vector": rng.random(4, dtype=np.float32), "text": text,
                      "metadata": {"group": "pass" if passing else "fail"}})
    db.set(items)
    ranked = [h for h in db.search_text("shared topic", 3000) if int(h["id"][1:]) % 15 == 0]
    assert len(ranked) == 50
    for filt in ({"group": "pass"}, {"group": {"$contains": "pas"}}):
        hits = db.search_hybrid([0.5] * 4, "shared topic", k=10, filter=filt, alpha=0.0, subscores=True)
        assert [(h["id"], h["keyword_score"], F32(h["score"])) for h in hits] == [
            (h["id"], h["score"], F32(1) / F32(61 + i)) for i, h in enumerate(ranked[:10])]
        # alpha 0.5: the passing vector hits still take their share.
        mixed = db.search_hybrid([0.5] * 4, "shared topic", k=10, filter=filt, subscores=True)
        assert all(h["metadata"]["group"] == "pass" for h in mixed)
        assert any(h["semantic_score"] is not None for h in mixed)
        assert any(h["keyword_score"] is not None for h in mixed)


def test_item_list_with_text_is_written_whole_or_not_at_all():
    db = kelvara.open(":memory:", dimensions=2)
    db.set([{"id": "keep", "vector": [9, 9], "text": "original"}])
    with pytest.raises(ValueError, match=r"^Vector dimension mismatch: expected 2, got 3 \(item 2\)$"):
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
    # No database is re-created over that text: the data file's leftovers
    # are refused until they are removed.
    os.remove(path + ".kelv")
    os.remove(path + ".wal")
    with pytest.raises(RuntimeError, match=r"^The data file '.*db\.kelv' is missing, but .*'.*db/text_index' of "
                                           r"the database remain"):
        kelvara.open(path, dimensions=2)
    shutil.rmtree(path + "/text_index")
    if os.path.exists(path + ".segments"):
        shutil.rmtree(path + ".segments")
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


def test_text_is_searchable_when_the_write_returns_without_a_commit(tmp_path):
    path = str(tmp_path / "db")
    db = fruit_db(path)
    db.flush()
    meta = os.path.join(path, "text_index", "meta.json")
    with open(meta, "rb") as f:
        committed = f.read()
    db.set([{"id": "d", "vector": [1, 1, 1, 1], "text": "date cherry"}])
    assert [h["id"] for h in db.search_text("date", 5)] == ["d"]
    assert [h["id"] for h in db.search_hybrid([1, 1, 1, 1], "date", k=1)] == ["d"]
    db.delete("c")
    assert [h["id"] for h in db.search_text("cherry", 5)] == ["d"]
    with open(meta, "rb") as f:
        assert f.read() == committed  # the searches committed nothing
    db.close()
    db = kelvara.open(path)
    assert [h["id"] for h in db.search_text("cherry date", 5)] == ["d"]
