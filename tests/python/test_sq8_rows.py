"""An SQ8 database reads the full-precision rows a checkpoint wrote through a
map of its data file, and keeps in memory only the rows written since (and
a last partial chunk). The tests here hold more than one chunk of rows (a
chunk is about 8 MiB), so that rows of both kinds are read: bit for bit
after a reopen, by the same searches, and while other threads write,
checkpoint by appending and compact (which rewrites the file whole)."""

import os
import threading

import numpy as np
import pytest

import kelvara

DIM = 256
# Two chunks of 256-d rows and a part of a third.
COUNT = 2 * 8192 + 300
HOT = [str(i) for i in (0, 1, 8191, 8192, COUNT - 1)]


def make_db(path):
    rng = np.random.default_rng(53)
    base = rng.standard_normal((COUNT, DIM), dtype=np.float32)
    base[5, :3] = [-0.0, 1e-42, 65504.0]  # a negative zero, a subnormal, a large value
    db = kelvara.open(path, dimensions=DIM, quantization="sq8")
    db.set(ids=[str(i) for i in range(COUNT)], vectors=base)
    return db, base


def rows_of(db, ids):
    return np.stack([np.asarray(db.get(i)["vector"], dtype=np.float32) for i in ids])


def test_rows_and_searches_are_the_same_after_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    db, base = make_db(path)
    queries = np.random.default_rng(7).standard_normal((20, DIM), dtype=np.float32)
    # The graph as its files keep it: the first flush settles it (a search
    # before it may walk another graph).
    db.flush()
    before = [[(h["id"], h["distance"]) for h in db.search(q, 10, ef=64)] for q in queries]
    db.close()

    db = kelvara.open(path)
    ids = [str(i) for i in range(COUNT)]
    # Bit for bit: the bytes, not the values (a negative zero equals zero).
    assert rows_of(db, ids).view(np.uint32).tobytes() == base.view(np.uint32).tobytes()
    after = [[(h["id"], h["distance"]) for h in db.search(q, 10, ef=64)] for q in queries]
    assert after == before
    # A record's own vector finds it, exactly, wherever its row lies.
    for i in (0, 8191, 8192, 16383, 16384, COUNT - 1):
        hit = db.search(base[i], 1, ef=64)[0]
        assert (hit["id"], hit["distance"]) == (str(i), 0.0)
    db.close()


def test_checkpoints_while_searches_read_the_rows(tmp_path):
    path = str(tmp_path / "db")
    db, base = make_db(path)
    db.close()
    db = kelvara.open(path)
    rng = np.random.default_rng(11)
    # Every vector each hot id was ever given (its first, then the writer's).
    versions = {i: [base[int(i)]] for i in HOT}
    versions_lock = threading.Lock()  # guards versions
    stop = threading.Event()
    failures = []

    def reader(seed):
        local = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                i = HOT[local.integers(len(HOT))]
                got = np.asarray(db.get(i)["vector"], dtype=np.float32)
                with versions_lock:
                    known = [v.tobytes() for v in versions[i]]
                if got.tobytes() not in known:
                    failures.append(f"get({i}) gave a vector never written")
                # A full page of hits, each ranked by its own row: the distance
                # of a cold record is that of its vector, wherever the row lies.
                q = base[int(local.integers(COUNT))]
                hits = db.search(q, 10, ef=100)
                if len(hits) != 10 or len({h["id"] for h in hits}) != 10:
                    failures.append(f"search gave {len(hits)} hits")
                for h in hits:
                    if h["id"] in versions:
                        continue
                    exact = float(np.sqrt(((base[int(h["id"])] - q).astype(np.float64) ** 2).sum()))
                    if abs(h["distance"] - exact) > 1e-4 * max(1.0, exact):
                        failures.append(f"{h['id']} ranked at {h['distance']}, its vector at {exact}")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=reader, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    try:
        for round_ in range(6):
            for i in HOT:
                v = rng.standard_normal(DIM, dtype=np.float32)
                with versions_lock:
                    versions[i].append(v)
                db.set(i, v)
            # Appended checkpoints, and every third round a whole one.
            db.compact() if round_ % 3 == 2 else db.flush()
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []
    last = {i: versions[i][-1] for i in HOT}
    db.close()

    db = kelvara.open(path)
    for i in HOT:
        assert np.asarray(db.get(i)["vector"], dtype=np.float32).tobytes() == last[i].tobytes()
    cold = [str(i) for i in range(2, COUNT - 1, 97) if str(i) not in last]
    assert rows_of(db, cold).tobytes() == base[[int(i) for i in cold]].tobytes()
    assert len(db) == COUNT
    db.close()


@pytest.mark.parametrize("cut", ["inside the rows", "at the manifest"])
def test_a_cut_data_file_is_refused_as_before(tmp_path, cut):
    path = str(tmp_path / "db")
    db, _ = make_db(path)
    db.close()
    data = path + ".kelv"
    size = os.path.getsize(data)
    keep = 4096 + 8192 * DIM * 4 + 100 if cut == "inside the rows" else size - 200
    with open(data, "r+b") as f:
        f.truncate(keep)
    with pytest.raises(kelvara.CorruptionError):
        kelvara.open(path)
