"""Databases on disk."""

import json
import os
import subprocess
import sys

import warnings
from contextlib import contextmanager

import pytest

import kelvara

V = [1.0, 0.0, 0.0]


def test_reopen_keeps_records_and_settings(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3, metric="cosine", m=32, ef_search=40)
    db.set("a", V, {"k": 1})
    db.close()
    again = kelvara.open(path, m=8)  # graph settings of an existing file stay
    assert again.get("a") == {"id": "a", "vector": V, "metadata": {"k": 1}}
    assert again.dimensions == 3 and again.ef_search == 40
    assert again.search([0.0, 2.0, 0.0], 1)[0]["distance"] == pytest.approx(1.0)  # cosine
    again.close()
    with pytest.raises(ValueError, match="^Cannot open existing single-vector database with multi_vector=True$"):
        kelvara.open(path, multi_vector=True)


@pytest.mark.parametrize("kwargs, message", [
    (dict(dimensions=7), "dimensions=7 conflicts with the existing database's dimensions=3"),
    (dict(metric="l2"), "metric='l2' conflicts with the existing database's metric='cosine'"),
    (dict(metric="DOT", dimensions=3), "metric='DOT' conflicts with the existing database's metric='cosine'"),
    (dict(dimensions=3, metric="Cosine"), None),
    (dict(), None),
])
def test_reopen_with_other_dimensions_or_metric(tmp_path, kwargs, message):
    path = str(tmp_path / "db")
    kelvara.open(path, dimensions=3, metric="cosine").close()
    if message is None:
        db = kelvara.open(path, **kwargs)
        assert repr(db) == f"<kelvara.VectorDatabase path={path!r} dimensions=3 metric='cosine' count=0>"
        db.close()
        return
    with pytest.raises(ValueError) as e:
        kelvara.open(path, **kwargs)
    assert str(e.value) == message
    kelvara.open(path).close()  # the refused open released the file


def test_existing_directory_gets_every_option(tmp_path):
    # The directory exists, the data file does not: a new database with
    # the options given, not the file defaults.
    directory = tmp_path / "dir"
    directory.mkdir()
    db = kelvara.open(str(directory), dimensions=3, metric="cosine")
    db.set("a", V)
    db.close()
    again = kelvara.open(str(directory))
    assert again.search([0.0, 2.0, 0.0], 1)[0]["distance"] == pytest.approx(1.0)


def test_second_process_is_locked_out(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=3)
    code = (
        "import kelvara, sys\n"
        "try:\n"
        f"    kelvara.open({path!r})\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "Database is locked by another process"
    db.close()


def test_collections(tmp_path):
    db = kelvara.open(str(tmp_path / "db"), dimensions=3)
    b = db.collection("b")
    assert db.collection("b") is b
    db.collection("a")
    assert db.collections() == ["a", "b"]
    assert b.stats()["path"].endswith("collections/b") and b.dimensions == 3
    with pytest.raises(ValueError, match="^Collection 'zz' not found$"):
        db.delete_collection("zz")
    db.delete_collection("b")
    assert db.collections() == ["a"]


def test_db_and_db_kelv_share_their_collections(tmp_path):
    # Both paths name one database; its collections live in the directory
    # "db" beside the data file (not under the file "db.kelv").
    db = kelvara.open(str(tmp_path / "db.kelv"), dimensions=3)
    db.collection("c").set("x", V)
    assert db.collection("c").stats()["path"] == str(tmp_path / "db" / "collections" / "c")
    db.close()
    again = kelvara.open(str(tmp_path / "db"))
    assert again.collections() == ["c"] and again.collection("c").get("x")["vector"] == V
    again.close()


# A child whose files may not grow past the log as it stands after a flush
# (SIGXFSZ ignored, so writes fail with EFBIG): every write raises, changes
# nothing, and once the limit is lifted the store takes writes again.
FILE_SIZE_CHILD = r"""
import json, os, resource, signal, sys
import kelvara

path, mpath = sys.argv[1], sys.argv[2]
db = kelvara.open(path, dimensions=4)
db.set([{"id": "t0", "vector": [1, 0, 0, 0], "text": "apple"}])
db.set([{"id": f"r{i}", "vector": [i, 1, 0, 0], "metadata": {"i": i}} for i in range(5)])
mdb = kelvara.open(mpath, dimensions=4, multi_vector={"repetitions": 2, "partition_bits": 2, "d_proj": 4})
mdb.set([{"id": "m0", "vectors": [[1, 0, 0, 0], [0, 1, 0, 0]]}])
db.flush()
mdb.flush()

def state(d):
    return {i: d.get(i) for i in sorted(d.ids())}

other = kelvara.open(":memory:", dimensions=4)
other.set("o1", [3, 3, 3, 3])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = max(os.path.getsize(path + ".wal"), os.path.getsize(mpath + ".wal")) + 8
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
writes = [
    lambda: db.set("new", [9, 9, 9, 9], {"k": 1}),
    lambda: db.set([{"id": "b1", "vector": [1, 1, 1, 1]}, {"id": "r1", "vector": [2, 2, 2, 2]}]),
    lambda: db.set([{"id": "t1", "vector": [1, 2, 3, 4], "text": "banana"},
                    {"id": "t0", "vector": [4, 3, 2, 1], "text": "cherry"}]),
    lambda: db.set(ids=["k1", "k2"], vectors=[[1, 1, 1, 1], [2, 2, 2, 2]]),
    lambda: db.update("r2", metadata={"i": 99}),
    lambda: db.update("r3", vector=[5, 5, 5, 5]),
    lambda: db.update("t0", text="durian"),
    lambda: db.delete(["r0", "r4"]),
    lambda: db.delete_by_filter({"i": {"$gte": 3}}),
    lambda: db.merge_from(other),
    lambda: mdb.set([{"id": "m1", "vectors": [[0, 0, 1, 0]]}, {"id": "m0", "vectors": [[0, 0, 0, 1]]}]),
]
for n, write in enumerate(writes):
    before, mbefore = state(db), state(mdb)
    try:
        write()
    except RuntimeError as e:
        assert "File too large" in str(e) and "not applied" in str(e), (n, str(e))
    else:
        raise SystemExit(f"write {n} did not fail")
    assert state(db) == before and state(mdb) == mbefore, n
mdb.ef_search = 77  # a change only a checkpoint writes
try:
    mdb.flush()
except RuntimeError:
    pass
else:
    raise SystemExit("flush did not fail")
assert not os.path.exists(mpath + ".kelv.tmp")
print(json.dumps({"db": state(db), "mdb": state(mdb)}), flush=True)

resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
writes[2]()
writes[-1]()
assert [h["id"] for h in db.search_text("cherry", 5)] == ["t0"]
db.close()
mdb.close()
"""


def test_failed_writes_change_nothing_and_the_store_recovers(tmp_path):
    path, mpath = str(tmp_path / "db"), str(tmp_path / "mdb")
    out = subprocess.run([sys.executable, "-c", FILE_SIZE_CHILD, path, mpath],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    before = json.loads(out.stdout.splitlines()[0])
    for _ in range(2):
        db, mdb = kelvara.open(path), kelvara.open(mpath)
        assert set(db.ids()) == set(before["db"]) | {"t1"}
        assert db.get("t0")["metadata"] == {"text": "cherry"}
        assert {i: mdb.get(i) for i in before["mdb"] if i != "m0"} == {
            i: v for i, v in before["mdb"].items() if i != "m0"}
        assert set(mdb.ids()) == {"m0", "m1"}
        db.close()
        mdb.close()


def test_a_damaged_log_replays_up_to_the_damage_and_warns(tmp_path):
    path = str(tmp_path / "db")
    db = kelvara.open(path, dimensions=2)
    db.set("a", [1.0, 0.0])
    db.flush()
    db.set("b", [0.0, 1.0])
    db.set("c", [1.0, 1.0])
    del db  # dropped without a flush: b and c live in the log only
    log = bytearray(open(path + ".wal", "rb").read())
    b_at = 44  # after the checkpoint entry and its stamp
    log[b_at + 25] ^= 0xFF  # inside b's data
    open(path + ".wal", "wb").write(bytes(log))
    with pytest.warns(RuntimeWarning, match=r"2 entries \(\d+ bytes\) .* moved to .*db\.wal\.damaged-1$"):
        again = kelvara.open(path)
    assert list(again.ids()) == ["a"]  # c is not replayed over the hole
    assert open(path + ".wal.damaged-1", "rb").read() == bytes(log[b_at:])
    again.set("d", [2.0, 2.0])
    again.close()
    with warnings_as_errors():
        assert sorted(kelvara.open(path).ids()) == ["a", "d"]


@contextmanager
def warnings_as_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


DAMAGED_GRAPH_CHILD = r"""
import json, resource, sys, warnings
import kelvara

path = sys.argv[1]
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    db = kelvara.open(path)
    answers = [h["id"] for h in db.search([7, 1], 3)]
print(json.dumps({"warnings": [str(w.message) for w in seen], "count": len(db), "answers": answers,
                  "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def test_a_damaged_graph_header_is_rebuilt_with_a_warning_in_small_memory(tmp_path):
    path = str(tmp_path / "fruit")
    db = kelvara.open(path, dimensions=2)
    db.set([{"id": f"r{i}", "vector": [i, 1]} for i in range(150)])
    db.close()
    (graph,) = [f for f in os.listdir(path + ".segments") if f.endswith(".bin")]
    graph = os.path.join(path + ".segments", graph)
    intact = open(graph, "rb").read()
    assert intact[62:66] == (2).to_bytes(4, "little")  # the header's dimension field

    def open_in_child():
        out = subprocess.run([sys.executable, "-c", DAMAGED_GRAPH_CHILD, path], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    baseline = open_in_child()
    assert baseline["warnings"] == [] and baseline["answers"] == ["r7", "r6", "r8"]
    for dims in (0, 1, 0x10000000, 0x7FFFFFFF, 0xFFFFFFFF):
        open(graph, "wb").write(intact[:62] + dims.to_bytes(4, "little") + intact[66:])
        got = open_in_child()
        assert got["count"] == 150 and got["answers"] == baseline["answers"], dims
        assert got["warnings"] == [
            f"The graph at '{path}.segments' was rebuilt from the records: Storage error: The mutable segment "
            f"has dimension {dims}, the manifest 2"], dims
        # No more than the intact open plus a small margin: never sized by the field.
        assert got["maxrss_kib"] < baseline["maxrss_kib"] + 16 * 1024, (dims, got, baseline)


UNCLOSED_WRITER = r"""
import os, sys
import numpy as np
import kelvara
path, n, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = kelvara.open(path, dimensions=4)
rows = np.arange(n * 4, dtype=np.float32).reshape(n, 4) / n
step = n // calls
for c in range(calls):
    db.set(ids=[f"r{i}" for i in range(c * step, (c + 1) * step)], vectors=rows[c * step:(c + 1) * step])
os._exit(0)  # no close(): whatever is not checkpointed stays in the log
"""


@pytest.mark.parametrize("calls", [1, 30], ids=["one call", "many calls"])
def test_a_process_that_never_closes_leaves_a_bounded_log(tmp_path, calls):
    # 24,000 records: past the log's bound of 20,000 entries, in one call
    # (checkpointed before it returns) or in lists of 800 (checkpointed when
    # the bound is passed). The reopen replays at most the bound, silently.
    path = str(tmp_path / "db")
    subprocess.run([sys.executable, "-c", UNCLOSED_WRITER, path, "24000", str(calls)], check=True)
    log_bytes = os.path.getsize(path + ".wal")
    assert log_bytes == 44 if calls == 1 else log_bytes < 20000 * 80
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        db = kelvara.open(path)
    assert db.count() == 24000
    assert db.get("r23999")["vector"] == pytest.approx([23999 * 4 / 24000 + k / 24000 for k in range(4)])
    db.close()


FAILING_CHECKPOINT_WRITER = r"""
import json, resource, signal, sys, time, warnings
import numpy as np
import kelvara

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
db = kelvara.open(sys.argv[1], dimensions=4)
rng = np.random.default_rng(0)
# Room for the log, none for a checkpoint of the data file beside it.
limit = 3 << 20
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
written = 0
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    deadline = time.monotonic() + 60
    while not caught and time.monotonic() < deadline:
        db.set(ids=[f"r{written + i}" for i in range(500)], vectors=rng.random((500, 4), dtype=np.float32))
        written += 500
    for i in range(20):
        db.set(f"s{i}", [0.1, 0.2, 0.3, 0.4])
told = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
try:
    db.flush()
    flushed = "ok"
except kelvara.StorageError as e:
    flushed = str(e)
print(json.dumps({"written": written, "told": told, "flushed": flushed, "len": len(db)}))
"""


def test_a_failing_automatic_checkpoint_is_told_once_and_raised_by_flush(tmp_path):
    # The log passes its bound while no checkpoint can be written: every
    # write returns (durable in the log), one RuntimeWarning names the
    # failure, and the next flush() raises it; a reopen holds every write.
    path = str(tmp_path / "db")
    out = subprocess.run([sys.executable, "-c", FAILING_CHECKPOINT_WRITER, path], check=True,
                         capture_output=True, text=True).stdout
    result = json.loads(out)
    assert result["written"] > 20000
    assert len(result["told"]) == 1, result["told"]
    assert result["told"][0].startswith("Automatic checkpoint failed: ")
    assert "flush() tries the checkpoint again" in result["told"][0]
    assert result["flushed"] != "ok"
    assert result["len"] == result["written"] + 20
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        db = kelvara.open(path)
    assert len(db) == result["written"] + 20
    db.close()


def test_records_with_and_without_metadata_and_odd_ids_reopen_alike(tmp_path):
    # Records without metadata (none given, None, {}) next to records with
    # some; ids of odd bytes; metadata replaced by {} and by a value in an
    # appended checkpoint. Every reopen answers as the database did.
    path = str(tmp_path / "db")
    ids = ["", "a" * 300, "ü\u00e9\u4e2d", "tab\tnew\nline", "\U0001F600", "0", "00", "plain"]
    db = kelvara.open(path, dimensions=3)
    for i, record_id in enumerate(ids):
        metadata = [None, {}, {"k": i}, {"k": i, "c": "x" * i}][i % 4]
        db.set(record_id, [float(i), 1.0, 0.0], metadata)
    db.set(ids=["n1", "n2"], vectors=[[9.0, 1.0, 0.0], [8.0, 1.0, 0.0]])
    db.flush()
    db.update("0", metadata={})        # had {"k": 5, ...}: now none, in an appended checkpoint
    db.update("", metadata={"k": 40})  # had none
    db.set("late", [7.0, 0.0, 1.0])
    db.flush()
    filters = [None, {"k": {"$ne": 2}}, {"k": {"$gte": 0}}, {"$not": {"k": 2}}, {"$or": [{"k": 2}, {"c": {"$ne": "xxx"}}]}]

    def state(d):
        hits = [[(h["id"], h["metadata"]) for h in d.search([3.0, 1.0, 0.0], k=20, filter=f)]
                for f in filters]
        return sorted(d.ids()), [d.get(i) for i in sorted(d.ids())], [d.count(f) for f in filters], hits

    before = state(db)
    assert db.get("0")["metadata"] == {} and db.get("")["metadata"] == {"k": 40}
    db.close()
    for _ in range(2):  # the second open reads the checkpoint its predecessor's close wrote
        again = kelvara.open(path)
        assert state(again) == before
        again.close()
