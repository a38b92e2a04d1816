#!/usr/bin/env python3
"""Insert from Python, end to end (ingest + index + flush, then reopen), into a
persistent database: kelvara with one set() of lists, with item dicts and one
record at a time, beside chromadb (PersistentClient, embeddings supplied) and
lancedb (with an HNSW index) on the same data in the same run.

  python3 bench/python_insert_compare.py --data bench/data/synth100k --n 100000

Installs chromadb and lancedb from PyPI when they are missing (they are
benchmark peers, not dependencies of the project).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ensure_data, ensure_peers, loadavg  # noqa: E402


def kelvara_end_to_end(path, base, ids, write):
    """WRITE(db, rows) into a new database, a search (the graph complete),
    flush and close; then the reopen and a search. (ingest s, reopen s)."""
    import kelvara
    t0 = time.perf_counter()
    db = kelvara.open(path, dimensions=base.shape[1], m=16, ef_construction=200)
    write(db, base.tolist())
    db.search(base[0], 10)
    db.flush()
    db.close()
    t1 = time.perf_counter()
    reopened = kelvara.open(path)
    assert len(reopened) == len(ids)
    reopened.search(base[0], 10)
    reopened.close()
    return t1 - t0, time.perf_counter() - t1


def kelvara_lists(path, base, ids):
    return kelvara_end_to_end(path, base, ids, lambda db, rows: db.set(
        ids=ids, vectors=rows, metadatas=[{"i": i} for i in range(len(ids))]))


def kelvara_items(path, base, ids):
    return kelvara_end_to_end(path, base, ids, lambda db, rows: db.set(
        [{"id": ids[i], "vector": rows[i], "metadata": {"i": i}} for i in range(len(ids))]))


def kelvara_single(path, base, ids):
    def write(db, rows):
        for i in range(len(ids)):
            db.set(ids[i], rows[i], {"i": i})
    return kelvara_end_to_end(path, base, ids, write)


def chroma(path, base, ids):
    import chromadb
    t0 = time.perf_counter()
    client = chromadb.PersistentClient(path=path)
    col = client.create_collection("bench", metadata={"hnsw:space": "l2", "hnsw:M": 16,
                                                      "hnsw:construction_ef": 200})
    step = client.get_max_batch_size()
    for s in range(0, len(ids), step):
        col.add(ids=ids[s:s + step], embeddings=base[s:s + step],
                metadatas=[{"i": i} for i in range(s, min(s + step, len(ids)))])
    col.query(query_embeddings=base[:1], n_results=10)
    del col, client
    t1 = time.perf_counter()
    client = chromadb.PersistentClient(path=path)
    assert client.get_collection("bench").count() == len(ids)
    return t1 - t0, time.perf_counter() - t1


def lance(path, base, ids):
    import lancedb
    import pyarrow as pa
    t0 = time.perf_counter()
    db = lancedb.connect(path)
    d = base.shape[1]
    table = pa.table({"id": pa.array(ids), "i": pa.array(np.arange(len(ids))),
                      "vector": pa.FixedSizeListArray.from_arrays(pa.array(base.reshape(-1)), d)})
    tbl = db.create_table("bench", table)
    tbl.create_index(metric="l2", vector_column_name="vector", index_type="IVF_HNSW_SQ",
                     m=16, ef_construction=200)
    tbl.search(base[0]).limit(10).to_list()
    del tbl, db
    t1 = time.perf_counter()
    db = lancedb.connect(path)
    assert db.open_table("bench").count_rows() == len(ids)
    return t1 - t0, time.perf_counter() - t1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth100k"))
    ap.add_argument("--n", type=int, default=100000)
    # Every single set() is logged and synced on its own: a smaller run.
    ap.add_argument("--single-n", type=int, default=10000, help="records written one at a time")
    args = ap.parse_args()
    ensure_peers(["chromadb", "lancedb"])
    ensure_data(args.data, args.n, 128, 1000)
    base = np.ascontiguousarray(np.load(args.data + ".base.npy", mmap_mode="r")[: args.n])
    ids = [str(i) for i in range(len(base))]
    single_n = min(args.single_n, len(base))
    print(f"insert {len(base)} x {base.shape[1]} from Python, persistent, end to end; "
          f"load {loadavg()}")
    runs = [("kelvara set(ids=, vectors=)", kelvara_lists, len(base)),
            ("chromadb add (batches)", chroma, len(base)),
            ("kelvara set([items])", kelvara_items, len(base)),
            ("lancedb + IVF_HNSW_SQ", lance, len(base)),
            (f"kelvara set() x {single_n}", kelvara_single, single_n)]
    results = {}
    for name, fn, n in runs:  # alternating ours and theirs
        work = tempfile.mkdtemp(prefix="kelvara-insert-")
        try:
            ingest, reopen = fn(os.path.join(work, "db"), base[:n], ids[:n])
        finally:
            shutil.rmtree(work, ignore_errors=True)
        results[name] = (n / ingest, reopen)
        print(f"  {name:<32} {n / ingest:>10.0f} rec/s  (ingest {ingest:6.1f} s, reopen {reopen:5.2f} s)",
              flush=True)
    ours = results["kelvara set(ids=, vectors=)"][0]
    print(f"kelvara lists / chromadb: {ours / results['chromadb add (batches)'][0]:.2f}x (target >= 5x)")
    print(f"kelvara lists / lancedb:  {ours / results['lancedb + IVF_HNSW_SQ'][0]:.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
