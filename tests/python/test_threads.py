"""Locking: user code run by conversions, threads mixing every kind of call,
and the interpreter lock released during searches."""
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kelvara


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)


def run_threads(roles, timeout=120):
    """Runs fn(arg) for each (fn, arg) of roles on a thread of its own and
    gives what they raised, once all have ended (a watchdog fails the test
    when one has not)."""
    errors = []

    def run(fn, arg):
        try:
            fn(arg)
        except BaseException as e:  # reported by the caller
            errors.append(e)

    threads = [threading.Thread(target=run, args=role, daemon=True) for role in roles]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=timeout)
    assert not any(t.is_alive() for t in threads), "watchdog: threads still running"
    return errors


class Ticker:
    """A thread that counts while the test runs calls: a call that holds the
    interpreter lock leaves the count where it was."""

    def __init__(self):
        self.ticks = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._count)

    def _count(self):
        while not self._done.is_set():
            self.ticks += 1

    def __enter__(self):
        self._thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()



def test_user_code_during_conversion_does_not_deadlock():
    # A metadata number whose __float__ reads the database, and one that lets
    # another thread (which writes) run: both run before any database lock is
    # taken. A deadlock ends the child by the timeout.
    child = run_child("""
        import threading, kelvara
        db = kelvara.open(":memory:", dimensions=2)
        db.set("a", [1.0, 0.0], {"k": 1})

        class Reads:
            def __float__(self):
                return float(len(db)) + db.get("a")["vector"][0] + db.ef_search

        class Yields:
            def __float__(self):
                t = threading.Thread(target=lambda: db.set("other", [0.0, 1.0]))
                t.start()
                t.join()
                return 2.0

        db.update("a", metadata={"n": Reads()})
        db.update("a", vector=[Reads(), 0.0])
        db.set("b", [Yields(), 0.0], {"m": Yields()})
        db.set(ids=["c"], vectors=[[Reads(), 0.0]], metadatas=[{"x": Reads()}])
        db.search([Reads(), 0.0], 1, filter={"k": {"$lt": Reads()}})
        assert db.get("a")["metadata"] == {"n": 102.0}, db.get("a")
        print("ok", len(db))
    """, timeout=30)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["ok", "4"]


def test_finalizer_calling_back_while_collections_change(tmp_path):
    # A collection holds the only reference to its embedding function; when
    # delete_collection() drops the collection, the function's finalizer
    # calls back into the database's collection cache.
    child = run_child(f"""
        import kelvara
        db = kelvara.open({str(tmp_path / "db")!r}, dimensions=2)

        class Embed:
            def __call__(self, docs):
                return [[0.0, 1.0] for _ in docs]

            def __del__(self):
                db.collection("from_finalizer")
                db.collections()

        c = db.collection("c", embedding_fn=Embed())
        c.set("x", document="hello")
        del c
        db.delete_collection("c")
        print(sorted(db.collections()))
    """, timeout=30)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "['from_finalizer']"


def test_eight_threads_keep_the_length_of_a_model():
    db = kelvara.open(":memory:", dimensions=4)
    rng = np.random.default_rng(3)
    base = rng.random((300, 4), dtype=np.float32)
    db.set(ids=[f"seed{i}" for i in range(300)], vectors=base.tolist())
    model = {f"seed{i}" for i in range(300)}
    model_lock = threading.Lock()
    stop = time.monotonic() + 5.0

    def writer(t):
        for i in range(150):
            if time.monotonic() > stop:
                return
            own = [f"w{t}-{i}-{j}" for j in range(3)]
            if i % 3 == 0:
                db.set(ids=own, vectors=rng.random((3, 4)).tolist())
            else:
                for name in own:
                    db.set(name, [float(i), 0.0, 1.0, 2.0], {"t": t})
            gone = own[0]
            db.delete(gone)
            with model_lock:
                model.update(own[1:])

    def reader(t):
        q = rng.random((8, 4), dtype=np.float32)
        for _ in range(60):
            if time.monotonic() > stop:
                return
            assert len(db.search_batch(q, 5)) == 8
            assert db.search(q[0], 3, filter={"t": {"$gte": 0}}) is not None
            got = db.get_batch(["seed1", "missing"])
            assert got[0]["id"] == "seed1" and got[1] is None
            assert all(isinstance(i, str) for i in db.ids())

    assert run_threads([(writer if t < 4 else reader, t) for t in range(8)]) == []
    assert len(db) == len(model) and set(db.ids()) == model


def test_search_batch_lets_other_threads_run():
    db = kelvara.open(":memory:", dimensions=32)
    rng = np.random.default_rng(5)
    db.set(ids=[str(i) for i in range(3000)], vectors=rng.random((3000, 32), dtype=np.float32))
    queries = rng.random((20000, 32), dtype=np.float32)
    db.search(queries[0], 1)  # the graph exists before timing

    with Ticker() as ticker:
        before = ticker.ticks
        start = time.perf_counter()
        db.search_batch(queries, 10, ef=64)
        elapsed = time.perf_counter() - start
        after = ticker.ticks
    assert elapsed > 0.05, "the batch was too short to tell"
    assert after - before > 1000, (after - before, elapsed)


@pytest.mark.skipif(len(__import__("os").sched_getaffinity(0)) < 4, reason="needs 4 cores")
def test_four_searching_threads_scale():
    db = kelvara.open(":memory:", dimensions=64)
    rng = np.random.default_rng(7)
    db.set(ids=[str(i) for i in range(5000)], vectors=rng.random((5000, 64), dtype=np.float32))
    queries = rng.random((400, 64), dtype=np.float32)
    db.search(queries[0], 1)

    def work():
        for q in queries:
            db.search(q, 10, ef=128)

    def timed(n):
        threads = [threading.Thread(target=work) for _ in range(n)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - start

    import os
    if os.getloadavg()[0] > len(os.sched_getaffinity(0)) - 4:
        pytest.skip("the machine is too busy to measure scaling")
    best = 0.0
    for _ in range(5):  # a shared machine: the best of five
        one = timed(1)
        four = timed(4)
        best = max(best, 4 * one / four)
        if best > 2.0:
            break
    assert best > 2.0, f"4 threads did {best:.2f}x the work of one in the same time"


def test_text_and_hybrid_searches_let_other_threads_run(tmp_path):
    # While one call searches (the interpreter lock released), another
    # thread keeps counting; a call holding the lock would leave the count
    # exactly where it was.
    db = kelvara.open(str(tmp_path / "db"), dimensions=2)
    rng = np.random.default_rng(3)
    vocab = [f"v{i}" for i in range(300)]
    db.set([{"id": str(i), "vector": [float(i), 1.0], "text": " ".join(rng.choice(vocab, 40))}
            for i in range(20000)])
    query = " ".join(vocab * 30)
    db.search_text("v1", 1)  # commits the text before timing

    with Ticker() as ticker:
        for search in (lambda: db.search_text(query, 10), lambda: db.search_hybrid([1.0, 1.0], query, k=10)):
            before = ticker.ticks
            start = time.perf_counter()
            hits = search()
            elapsed = time.perf_counter() - start
            after = ticker.ticks
            assert len(hits) == 10
            if elapsed > 0.005:
                assert after > before, elapsed
    db.close()


def test_searches_see_every_acknowledged_write_while_others_write(tmp_path):
    # Every record a writer has been told is written is found by a search
    # that starts afterwards, through the graph or, before the graph has
    # taken it, by the exact scan of the records not yet in it.
    db = kelvara.open(str(tmp_path / "db"), dimensions=8)
    acknowledged = []
    ack_lock = threading.Lock()
    errors = []
    done = threading.Event()

    def vector(t, i):
        v = np.random.default_rng(t * 100_000 + i).random(8, dtype=np.float32)
        v[0] = t * 10 + i * 1e-3
        return v

    def writer(t):
        i = 0
        for op in range(120):
            n = 1500 if op == 60 else (40 if op % 5 == 0 else 1)
            ids = [f"w{t}-{i + j}" for j in range(n)]
            vectors = np.stack([vector(t, i + j) for j in range(n)])
            if n == 1:
                db.set(ids[0], vectors[0], {"t": t})
            else:
                db.set(ids=ids, vectors=vectors, metadatas=[{"t": t}] * n)
            with ack_lock:
                acknowledged.extend((t, i + j) for j in range(n))
            i += n

    def reader(r):
        rng = np.random.default_rng(r)
        while not done.is_set():
            with ack_lock:
                if not acknowledged:
                    continue
                t, i = acknowledged[rng.integers(len(acknowledged))]
            q = vector(t, i)
            for flt in (None, {"t": t}):
                hits = db.search(q, k=3, ef=128, filter=flt)
                ids = [h["id"] for h in hits]
                assert len(ids) == len(set(ids)), ids
                assert f"w{t}-{i}" in ids, (t, i, ids, flt)

    def run(fn, arg):
        try:
            fn(arg)
        except BaseException as e:  # reported below
            errors.append(e)
            done.set()

    writers = [threading.Thread(target=run, args=(writer, t), daemon=True) for t in range(2)]
    readers = [threading.Thread(target=run, args=(reader, r), daemon=True) for r in range(2)]
    for t in writers + readers:
        t.start()
    for t in writers:
        t.join(timeout=120)
    done.set()
    for t in readers:
        t.join(timeout=60)
    assert errors == []
    assert len(db) == len(acknowledged)
    db.close()


def test_flush_and_compact_let_other_threads_run(tmp_path):
    db = kelvara.open(str(tmp_path / "db"), dimensions=16)
    rng = np.random.default_rng(9)
    db.set(ids=[str(i) for i in range(30000)], vectors=rng.random((30000, 16), dtype=np.float32))
    db.delete([str(i) for i in range(0, 30000, 3)])
    with Ticker() as ticker:
        for call in (db.flush, db.compact):
            before = ticker.ticks
            start = time.perf_counter()
            call()
            elapsed = time.perf_counter() - start
            if elapsed > 0.005:
                assert ticker.ticks > before, (call, elapsed)
    db.close()


def start_long_compaction(path, rng, n=15000):
    """A database of n random 16-d records with two of three deleted, and a
    thread running its compact(): it builds the graph anew, which takes long
    enough for other calls to start and end inside it. Returns the database,
    the vectors, the thread and the span the thread fills in ("start",
    "end", "removed")."""
    db = kelvara.open(path, dimensions=16)
    vectors = rng.random((n, 16), dtype=np.float32)
    db.set(ids=[str(i) for i in range(n)], vectors=vectors)
    db.delete([str(i) for i in range(n) if i % 3])
    span = {}

    def compact():
        span["start"] = time.perf_counter()
        span["removed"] = db.compact()
        span["end"] = time.perf_counter()

    thread = threading.Thread(target=compact)
    thread.start()
    return db, vectors, thread, span


def test_searches_complete_while_a_long_compact_runs(tmp_path):
    n = 15000
    db, vectors, thread, span = start_long_compaction(str(tmp_path / "db"), np.random.default_rng(5), n)
    searches, wrong = [], []
    k = 0
    while thread.is_alive():
        k = (k + 3) % n
        start = time.perf_counter()
        hits = db.search(vectors[k], k=1)
        searches.append((start, time.perf_counter()))
        if [h["id"] for h in hits] != [str(k)]:
            wrong.append((k, hits))
    thread.join()
    assert span["removed"] == n - len(range(0, n, 3))
    assert wrong == []
    inside = [s for s in searches if s[0] > span["start"] and s[1] < span["end"]]
    assert len(inside) >= 3, (len(searches), span["end"] - span["start"])
    assert len(db) == len(range(0, n, 3))
    db.close()


def test_writes_complete_while_a_long_compact_runs(tmp_path):
    # The compaction builds its new graph with no lock a write needs: sets,
    # metadata updates and deletes from another thread start and end inside
    # it, and all of them are in the compacted database and after a reopen.
    path = str(tmp_path / "db")
    rng = np.random.default_rng(6)
    n = 15000
    db, vectors, thread, span = start_long_compaction(path, rng, n)
    writes, written = [], {}
    j = 0
    while thread.is_alive():
        start = time.perf_counter()
        if j % 3 == 2:
            db.update(str(3 * j), metadata={"updated": j})
            written[str(3 * j)] = {"updated": j}
        else:
            vector = rng.random(16, dtype=np.float32)
            db.set(f"new{j}", vector, metadata={"j": j})
            written[f"new{j}"] = {"j": j}
        writes.append((start, time.perf_counter()))
        j += 1
    thread.join()
    assert span["removed"] == n - len(range(0, n, 3))
    inside = [w for w in writes if w[0] > span["start"] and w[1] < span["end"]]
    assert len(inside) >= 3, (len(writes), span["end"] - span["start"])
    expected_len = len(range(0, n, 3)) + sum(1 for i in written if i.startswith("new"))
    for check in ("compacted", "reopened"):
        assert len(db) == expected_len, check
        for i, metadata in written.items():
            assert db.get(i)["metadata"] == metadata, (check, i)
        assert [h["id"] for h in db.search(vectors[3], k=1)] == ["3"], check
        db.close()
        db = kelvara.open(path)
    db.close()


class GapTicker:
    """A thread that notes the longest time between two of its steps: a call
    that keeps the interpreter lock while it waits makes that gap as long as
    the wait."""

    def __init__(self):
        self.longest = 0.0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._tick)

    def _tick(self):
        last = time.perf_counter()
        while not self._done.is_set():
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def __enter__(self):
        self._thread.start()
        time.sleep(0.05)
        self.longest = 0.0
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


def test_calls_that_run_alone_wait_beside_writers_and_readers():
    # optimize() and setting ef_search run alone: beside writers and readers
    # on a few shared ids they wait for the calls in flight, and neither they
    # nor the other threads' calls fail for contention.
    dims = 16
    db = kelvara.open(":memory:", dimensions=dims)
    rng = np.random.default_rng(11)
    base = rng.random((2000, dims), dtype=np.float32)
    db.set(ids=[f"s{i}" for i in range(2000)], vectors=base, metadatas=[{"g": i % 4} for i in range(2000)])
    db.set(ids=[f"hot{i}" for i in range(5)], vectors=rng.random((5, dims), dtype=np.float32))
    counts = {"optimize": 0, "ef_search": 0, "writes": 0, "searches": 0}
    stop = time.monotonic() + 3.0

    def writer(t):
        r = np.random.default_rng(100 + t)
        i = 0
        while time.monotonic() < stop:
            shared = f"hot{i % 5}"
            if i % 10 == 0:
                db.set(ids=[shared, f"w{t}-{i}"], vectors=r.random((2, dims), dtype=np.float32),
                       metadatas=[{"g": 1}, {"g": 2}])
            elif i % 3 == 0:
                db.update(shared, metadata={"g": 3, "by": t})
            else:
                db.set(shared, r.random(dims, dtype=np.float32), {"g": 0})
            counts["writes"] += 1
            i += 1

    def reader(t):
        i = 0
        while time.monotonic() < stop:
            s = (7 * i + t) % 2000
            hits = db.search(base[s], 5)
            assert len(hits) == 5 and hits[0]["id"] == f"s{s}", (s, hits)
            filtered = db.search(base[s], 3, filter={"g": s % 4})
            assert len(filtered) == 3 and all(h["metadata"]["g"] == s % 4 for h in filtered), filtered
            assert db.get(f"s{s}")["metadata"] == {"g": s % 4}
            counts["searches"] += 1
            i += 1

    def optimizer(_):
        while time.monotonic() < stop:
            assert db.optimize() >= 0
            counts["optimize"] += 1

    def ef_setter(_):
        i = 0
        while time.monotonic() < stop:
            db.ef_search = 50 + i % 50
            counts["ef_search"] += 1
            i += 1

    roles = [(writer, 0), (writer, 1), (reader, 0), (reader, 1), (optimizer, 0), (ef_setter, 0)]
    assert run_threads(roles) == []
    assert all(n > 0 for n in counts.values()), counts
    assert 50 <= db.ef_search < 100
    assert len(db) == 2000 + 5 + sum(1 for i in db.ids() if i.startswith("w"))


def test_setting_ef_search_after_many_writes_lets_other_threads_run():
    # The setter waits for the graph to take the records written so far; it
    # waits with the interpreter lock released.
    dims = 128
    db = kelvara.open(":memory:", dimensions=dims)
    rng = np.random.default_rng(12)
    db.set(ids=[str(i) for i in range(5000)], vectors=rng.random((5000, dims), dtype=np.float32))
    singles = rng.random((1000, dims), dtype=np.float32)
    for i in range(1000):
        db.set(f"single{i}", singles[i])
    with GapTicker() as ticker:
        start = time.perf_counter()
        db.ef_search = 100
        elapsed = time.perf_counter() - start
    assert db.ef_search == 100
    # Held throughout, the lock would stop the ticker for the whole call.
    if elapsed > 0.1:
        assert ticker.longest < elapsed / 2, (ticker.longest, elapsed)
    assert [h["id"] for h in db.search(singles[999], 1)] == ["single999"]


def test_merges_in_opposite_directions_finish():
    # a.merge_from(b) beside b.merge_from(a), with writers on both: the two
    # databases' accesses are taken in one order, so both threads finish.
    child = run_child("""
        import threading, kelvara
        a = kelvara.open(":memory:", dimensions=4)
        b = kelvara.open(":memory:", dimensions=4)
        a.set(ids=[f"a{i}" for i in range(50)], vectors=[[float(i), 0.0, 1.0, 0.5] for i in range(50)])
        b.set(ids=[f"b{i}" for i in range(50)], vectors=[[0.0, float(i), 1.0, 0.5] for i in range(50)])
        errors = []

        def loop(fn):
            try:
                for r in range(150):
                    fn(r)
            except BaseException as e:
                errors.append(e)

        threads = [
            threading.Thread(target=loop, args=(lambda r: a.merge_from(b),)),
            threading.Thread(target=loop, args=(lambda r: b.merge_from(a),)),
            threading.Thread(target=loop, args=(lambda r: a.set(f"wa{r % 9}", [1.0, float(r), 0.0, 1.0]),)),
            threading.Thread(target=loop, args=(lambda r: b.set(f"wb{r % 9}", [float(r), 1.0, 0.0, 1.0]),)),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == [], errors
        a.merge_from(b)
        b.merge_from(a)
        assert set(a.ids()) == set(b.ids()) and len(a) == 118, (len(a), len(b))
        print("ok")
    """, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["ok"]
