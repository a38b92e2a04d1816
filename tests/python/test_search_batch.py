"""search_batch() converts the results of a batch's first queries while its
workers search the later ones: the results are per-query search()'s, in
order, and calls from other threads (writes, reads made with the interpreter
lock held, close) neither deadlock with a batch nor change what it sees."""
import gc
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kelvara

DIMS = 16
COUNT = 3000
QUERIES = 700  # several chunks of results


@pytest.fixture(scope="module")
def filled():
    """A database with metadata on every other record and ids of several
    scripts, and the queries of a batch."""
    rng = np.random.default_rng(11)
    db = kelvara.open(":memory:", dimensions=DIMS)
    vectors = rng.standard_normal((COUNT, DIMS)).astype(np.float32)
    ids = [f"r{i}" if i % 3 else f"é{i}-ключ" for i in range(COUNT)]
    metadatas = [{"g": i % 4, "tag": f"t{i % 7}", "n": [i, 0.5]} if i % 2 else {} for i in range(COUNT)]
    db.set(ids=ids, vectors=vectors, metadatas=metadatas)
    queries = rng.standard_normal((QUERIES, DIMS)).astype(np.float32)
    return db, queries


@pytest.mark.parametrize("kwargs", [
    dict(k=10, ef=64),
    dict(k=10),
    dict(k=5, ef=40, filter={"g": 1}),
    dict(k=10, ef=64, filter={"g": {"$ne": 2}}),
    dict(k=3, ef=20, filter={"tag": {"$in": ["t1", "t5"]}}, max_distance=4.0),
])
def test_batch_results_are_the_single_searches(filled, kwargs):
    db, queries = filled
    single = [db.search(q, **kwargs) for q in queries]
    assert any(h["metadata"] for r in single for h in r)
    if "filter" not in kwargs:
        assert any(not h["metadata"] for r in single for h in r)
    assert db.search_batch(queries, **kwargs) == single
    assert db.search_batch(queries.tolist(), **kwargs) == single
    # A batch of one chunk and an empty one take the same path's short form.
    assert db.search_batch(queries[:3], **kwargs) == single[:3]
    assert db.search_batch(queries[:0], **kwargs) == []


def test_a_failing_query_in_a_late_chunk_raises_its_error(filled):
    db, queries = filled
    rows = queries.tolist()
    rows[650] = rows[650][:-1]
    with pytest.raises(kelvara.InvalidArgumentError):
        db.search_batch(rows, 10)
    bad = queries.copy()
    bad[600, 3] = np.nan
    with pytest.raises(kelvara.InvalidArgumentError, match="^Query vector has a non-finite value"):
        db.search_batch(bad, 10)
    with pytest.raises(kelvara.InvalidArgumentError, match=r"^ef \(4\) must be >= k \(5\)$"):
        db.search_batch(queries, 5, ef=4)


def test_no_collection_runs_while_a_batch_builds_its_results(filled):
    # The collector is held off while the results are built and given back
    # as the caller had it, after a batch that raises too.
    db, queries = filled
    bad = queries.copy()
    bad[600, 3] = np.nan
    starts = []

    def count(phase, info):
        if phase == "start":
            starts.append(info["generation"])

    search = db.search_batch
    threshold = gc.get_threshold()
    gc.callbacks.append(count)
    # Far below the 14,000 dicts of a batch's results, above what the call
    # allocates before them.
    gc.set_threshold(100)
    try:
        for enabled in (True, False):
            (gc.enable if enabled else gc.disable)()
            gc.collect()
            starts.clear()
            hits = search(queries, 10)
            during = len(starts)
            assert during == 0 and gc.isenabled() is enabled
            assert len(hits) == QUERIES and all(len(h) == 10 for h in hits)
            with pytest.raises(kelvara.InvalidArgumentError, match="^Query vector has a non-finite value"):
                search(bad, 10)
            assert gc.isenabled() is enabled
            with pytest.raises(TypeError):
                search(queries, "10")
            assert gc.isenabled() is enabled
    finally:
        gc.enable()
        gc.callbacks.remove(count)
        gc.set_threshold(*threshold)


def test_close_from_another_thread_mid_batch(tmp_path):
    rng = np.random.default_rng(5)
    db = kelvara.open(str(tmp_path / "db"), dimensions=32)
    db.set(ids=[str(i) for i in range(3000)], vectors=rng.random((3000, 32), dtype=np.float32))
    queries = rng.random((20000, 32), dtype=np.float32)
    expected = db.search_batch(queries[:50], 10, ef=64)
    started = threading.Event()
    outcome = {}

    def batch():
        started.set()
        try:
            outcome["results"] = db.search_batch(queries, 10, ef=64)
        except kelvara.ClosedError as e:
            outcome["error"] = str(e)

    worker = threading.Thread(target=batch)
    worker.start()
    started.wait()
    db.close()
    worker.join(timeout=120)
    assert not worker.is_alive()
    # The close waits for a batch that took the database first, which then
    # returns every result; a batch that came after it is refused.
    if "results" in outcome:
        assert len(outcome["results"]) == len(queries) and outcome["results"][:50] == expected
    else:
        assert outcome["error"] == "Database is closed"
    with pytest.raises(kelvara.ClosedError, match="^Database is closed$"):
        db.search_batch(queries[:100], 10)


def test_batches_beside_checkpoints_and_calls_holding_the_interpreter_lock(tmp_path):
    # A checkpoint waits for the database's exclusive side while it publishes,
    # and from then on get() waits behind it holding the interpreter lock: a
    # batch must never wait for the interpreter lock while it holds the
    # database. A deadlock ends the child by the timeout.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys, threading
        import numpy as np
        import kelvara
        rng = np.random.default_rng(3)
        db = kelvara.open(sys.argv[1], dimensions=32)
        db.set(ids=[str(i) for i in range(4000)], vectors=rng.random((4000, 32), dtype=np.float32))
        queries = rng.random((4000, 32), dtype=np.float32)
        done = threading.Event()
        sizes = []

        def batches():
            for _ in range(15):
                sizes.append(len(db.search_batch(queries, 10, ef=32)))
            done.set()

        def checkpoints():
            i = 0
            while not done.is_set():
                db.set(f"w{i}", rng.random(32, dtype=np.float32))
                db.flush()
                i += 1

        threads = [threading.Thread(target=batches), threading.Thread(target=checkpoints)]
        for t in threads:
            t.start()
        gets = 0
        while not done.is_set():
            assert db.get(str(gets % 4000)) is not None
            gets += 1
        for t in threads:
            t.join()
        print(sizes == [4000] * 15, gets > 0)
    """), str(tmp_path / "db")], capture_output=True, text=True, timeout=180)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["True", "True"]
