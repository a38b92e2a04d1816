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
    errors = []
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

    def run(fn, t):
        try:
            fn(t)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(writer if t < 4 else reader, t), daemon=True)
               for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "watchdog: threads still running"
    assert errors == []
    assert len(db) == len(model) and set(db.ids()) == model


def test_search_batch_lets_other_threads_run():
    db = kelvara.open(":memory:", dimensions=32)
    rng = np.random.default_rng(5)
    db.set(ids=[str(i) for i in range(3000)], vectors=rng.random((3000, 32), dtype=np.float32))
    queries = rng.random((20000, 32), dtype=np.float32)
    db.search(queries[0], 1)  # the graph exists before timing

    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1

    t = threading.Thread(target=count)
    t.start()
    time.sleep(0.05)
    before = ticks
    start = time.perf_counter()
    db.search_batch(queries, 10, ef=64)
    elapsed = time.perf_counter() - start
    after = ticks
    done.set()
    t.join()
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

    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1

    t = threading.Thread(target=count)
    t.start()
    time.sleep(0.05)
    try:
        for search in (lambda: db.search_text(query, 10), lambda: db.search_hybrid([1.0, 1.0], query, k=10)):
            before = ticks
            start = time.perf_counter()
            hits = search()
            elapsed = time.perf_counter() - start
            after = ticks
            assert len(hits) == 10
            if elapsed > 0.005:
                assert after > before, elapsed
    finally:
        done.set()
        t.join()
    db.close()
