"""Ctrl-C stops long calls: a child process starts each call, the test sends
it a real SIGINT, and KeyboardInterrupt must reach the child's code within a
second. The database then reopens sound, holding all of an interrupted write
or none of it."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import kelvara

DIMS = 32
BASE_COUNT = 20_000
NEW_COUNT = 20_000
# How long after the call starts the signal is sent, and how soon after it
# KeyboardInterrupt must arrive (generous: CI machines are small and busy).
DELAY = 0.2
LATENCY = 1.0

CHILD = textwrap.dedent(
    """
    import os, sys
    import numpy as np
    import kelvara

    path, phases = sys.argv[1], sys.argv[2:]
    db = kelvara.open(path)
    rng = np.random.default_rng(5)
    new = rng.random((%(new)d, %(dims)d), dtype=np.float32)
    queries = rng.random((300_000, %(dims)d), dtype=np.float32)
    items = [{"id": f"n{i}", "vector": v.tolist()} for i, v in enumerate(new)]
    calls = {
        "set": lambda: db.set(ids=[f"n{i}" for i in range(len(new))], vectors=new),
        "set_items": lambda: db.set(items),
        "search_batch": lambda: db.search_batch(queries, k=10),
        "items": lambda: [db.items() for _ in range(20)],
        "compact": db.compact,
    }
    for phase in phases:
        if phase == "compact":
            db.delete([f"b{i}" for i in range(0, %(base)d, 2)])
        print("ready", phase, flush=True)
        try:
            calls[phase]()
            print("completed", phase, len(db), flush=True)
        except KeyboardInterrupt:
            print("interrupted", phase, len(db), flush=True)
    os._exit(0)
    """
    % {"new": NEW_COUNT, "dims": DIMS, "base": BASE_COUNT}
)


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """A database of BASE_COUNT records with its graph, closed."""
    directory = tmp_path_factory.mktemp("signals_base")
    rng = np.random.default_rng(3)
    db = kelvara.open(str(directory / "db"), dimensions=DIMS)
    db.set(ids=[f"b{i}" for i in range(BASE_COUNT)], vectors=rng.random((BASE_COUNT, DIMS), dtype=np.float32))
    db.close()
    return directory


def interrupt_each(path, phases, delay=DELAY):
    """Runs the phases in one child, sending SIGINT `delay` seconds into each
    phase; gives each phase's (outcome, len(db) after it, latency)."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, *phases], stdout=subprocess.PIPE, text=True)
    outcomes = []
    try:
        for phase in phases:
            start = child.stdout.readline().split()
            assert start == ["ready", phase]
            time.sleep(delay)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            outcome, done, count = child.stdout.readline().split()
            assert done == phase
            outcomes.append((outcome, int(count), time.monotonic() - sent))
    finally:
        if child.poll() is None and len(outcomes) < len(phases):
            child.kill()
        child.wait(timeout=60)
    return outcomes


def copy_of(base, tmp_path):
    shutil.copytree(base, tmp_path / "copy")
    return str(tmp_path / "copy" / "db")


# The item list's signal comes early, mostly while its items are converted:
# the first long call of a process must not lose it.
@pytest.mark.parametrize("write, delay", [("set", DELAY), ("set_items", 0.02)])
def test_a_write_stops_waiting_for_its_graph_work(base, tmp_path, write, delay):
    path = copy_of(base, tmp_path)
    (outcome, count, latency), = interrupt_each(path, [write], delay)
    assert outcome == "interrupted" and latency < LATENCY, (outcome, latency)
    # All of the write, or none of it. Committed before the signal, the write
    # stopped waiting for the graph to take its records (the store's indexer
    # goes on without it); the log holds it for the next open.
    assert count in (BASE_COUNT, BASE_COUNT + NEW_COUNT)
    db = kelvara.open(path)
    assert len(db) == count
    hits = db.search(db.get("b7")["vector"], k=1)
    assert hits[0]["id"] == "b7"
    if count > BASE_COUNT:
        assert db.search(db.get("n7")["vector"], k=1)[0]["id"] == "n7"
    db.close()


def test_search_batch_items_and_compact(base, tmp_path):
    path = copy_of(base, tmp_path)
    # A compaction of these 20,000 records can end within DELAY on an idle
    # machine: its signal comes early, while it builds.
    outcomes = interrupt_each(path, ["search_batch", "items"]) + interrupt_each(path, ["compact"], 0.02)
    for phase, (outcome, count, latency) in zip(["search_batch", "items", "compact"], outcomes):
        assert outcome == "interrupted" and latency < LATENCY, (phase, outcome, latency)
    db = kelvara.open(path)
    assert len(db) == BASE_COUNT // 2
    assert "b0" not in db and db.get("b1") is not None
    assert db.search(db.get("b1")["vector"], k=1)[0]["id"] == "b1"
    # All of the compaction or none of it: stopped while it builds, the
    # deleted records' slots are still there to reclaim; a signal that comes
    # once it has swapped its new table in finds it done (the interrupt is
    # raised as the call returns), and nothing is left to reclaim.
    assert db.compact() in (0, BASE_COUNT // 2)
    db.close()


def test_a_signal_sent_while_the_arguments_are_converted_is_not_lost():
    # The helper thread waits for the interpreter lock while set() converts
    # its items, and gets it at the first Python code that set() runs: the
    # signal arrives at the very start of the first long call of the process.
    # It is sent only once the main thread is about to call set(), so a busy
    # machine cannot deliver it while the thread is still being started.
    code = textwrap.dedent(
        """
        import os, signal, threading, time
        import numpy as np
        import kelvara

        db = kelvara.open(":memory:", dimensions=32)
        items = [{"id": str(i), "vector": v.tolist()}
                 for i, v in enumerate(np.random.default_rng(1).random((40_000, 32), dtype=np.float32))]
        go = threading.Event()
        threading.Thread(target=lambda: (go.wait(), time.sleep(0.01), os.kill(os.getpid(), signal.SIGINT))).start()
        try:
            go.set()
            db.set(items)
            time.sleep(5)
            print("completed", len(db))
        except KeyboardInterrupt:
            print("interrupted", len(db) in (0, len(items)))
        """
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.stdout.split() == ["interrupted", "True"], run.stdout + run.stderr
