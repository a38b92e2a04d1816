#!/usr/bin/env python3
"""Persistence at scale through the Python module, beside hnswlib, faiss
(IndexHNSWFlat) and usearch in the same run (same vectors, M,
ef_construction; a peer that is not installed is skipped with a note), every
measurement in a fresh process, the engines alternating round by round:

  load     one set() of all records, then flush(); hnswlib add_items, then
           save_index. Time of each step, bytes the process wrote
           (/proc/self/io), peak resident memory, files on disk.
           The peers: their add on every processor, then their save.
  reopen   open + first query, warm (files in the page cache) and cold (the
           files' pages dropped with posix_fadvise first), the open and the
           first query alone, a warm query after them; resident memory after
           the first query; recall@10 of the queries against the ground truth.
  batched  the records in batches of --batch with a flush every --flush-every
           records; hnswlib add_items of the same batches with a save_index at
           the same points. Total time.

The targets: load time at most hnswlib's, its peak memory at most 1.15x
hnswlib's, resident memory after reopen at most 1.1x hnswlib's, reopen +
first query at most faiss's, warm and cold. Beside the resident memory,
the C heap (glibc's mallinfo2: in use, and held free).

    python3 bench/persist_compare.py [--data bench/data/synth1m] [--n N]
        [--rounds 2] [--dir /tmp/kelvara-persist] [--skip-batched] [--peers faiss,usearch]
    python3 bench/persist_compare.py --quick           # 100k x 128, one round

Run the 1M figures alone on the machine. The raw data size is n x d x 4 bytes
of vectors plus the ids' bytes (the records carry no metadata).
"""
import argparse
import ctypes
import json
import os
import shutil
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import (DATA_DIR, alternating, cores, ensure_data, installed_peers, kelvara_origin, loadavg,  # noqa: E402
                    peak_rss_mib, pin, proc_field, recall_at_10, rss_mib, run_json, versions)

M, EF_CONSTRUCTION, EF = 16, 200, 64


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_kib():
    """The C heap now: (bytes malloc hands out, bytes it holds free), in KiB
    (glibc's mallinfo2 over every arena; mapped blocks count as in use)."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _Mallinfo2
        m = libc.mallinfo2()
    except (AttributeError, OSError):
        return float("nan"), float("nan")
    return (m.uordblks + m.hblkhd) / 1024, m.fordblks / 1024


def written_bytes():
    return proc_field("/proc/self/io", "write_bytes:")


def rss_kib():
    return rss_mib() * 1024


def peak_kib():
    return peak_rss_mib() * 1024


def files_of(path):
    """Every file a database or index at `path` keeps."""
    out = []
    for p in [path, path + ".kelv", path + ".wal", path + ".segments", path + ".bin"]:
        if os.path.isfile(p):
            out.append(p)
        elif os.path.isdir(p):
            for root, _, names in os.walk(p):
                out.extend(os.path.join(root, n) for n in names)
    if os.path.isdir(path):
        for root, _, names in os.walk(path):
            out.extend(os.path.join(root, n) for n in names)
    return sorted(set(out))


def disk_bytes(path):
    return sum(os.path.getsize(p) for p in files_of(path))


def drop_cache(path):
    for p in files_of(path):
        fd = os.open(p, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def base_vectors(args):
    base = np.load(args.data + ".base.npy", mmap_mode="r")
    n = args.n or len(base)
    return np.ascontiguousarray(base[:n], dtype=np.float32)


def ids_for(n):
    return [str(i) for i in range(n)]


# ---- child steps: each prints one JSON line ----

def kelvara_load(args):
    import kelvara
    base = base_vectors(args)
    ids = ids_for(len(base))
    w0 = written_bytes()
    t0 = time.perf_counter()
    db = kelvara.open(args.path, dimensions=base.shape[1], m=M, ef_construction=EF_CONSTRUCTION)
    db.set(ids=ids, vectors=base)
    load = time.perf_counter() - t0
    t0 = time.perf_counter()
    db.flush()
    flush = time.perf_counter() - t0
    db.close()
    return {"load_seconds": load, "flush_seconds": flush, "written": written_bytes() - w0,
            "peak_kib": peak_kib(), "disk": disk_bytes(args.path), "heap_kib": heap_kib()[0]}


def hnswlib_load(args):
    import hnswlib
    base = base_vectors(args)
    w0 = written_bytes()
    t0 = time.perf_counter()
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
    index.add_items(base, np.arange(len(base)), num_threads=len(os.sched_getaffinity(0)))
    load = time.perf_counter() - t0
    t0 = time.perf_counter()
    index.save_index(args.path + ".bin")
    flush = time.perf_counter() - t0
    return {"load_seconds": load, "flush_seconds": flush, "written": written_bytes() - w0,
            "peak_kib": peak_kib(), "disk": disk_bytes(args.path)}


def queries_and_gt(args):
    queries = np.load(args.data + ".query.npy")[: args.queries]
    gt = np.load(args.data + ".gt.npy")[: args.queries]
    return np.ascontiguousarray(queries, dtype=np.float32), gt


def faiss_load(args):
    import faiss
    base = base_vectors(args)
    w0 = written_bytes()
    t0 = time.perf_counter()
    index = faiss.IndexHNSWFlat(base.shape[1], M)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    index.add(base)
    load = time.perf_counter() - t0
    t0 = time.perf_counter()
    faiss.write_index(index, args.path + ".bin")
    return {"load_seconds": load, "flush_seconds": time.perf_counter() - t0, "written": written_bytes() - w0,
            "peak_kib": peak_kib(), "disk": disk_bytes(args.path)}


def usearch_load(args):
    from usearch.index import Index
    base = base_vectors(args)
    w0 = written_bytes()
    t0 = time.perf_counter()
    index = Index(ndim=base.shape[1], metric="l2sq", dtype="f32", connectivity=M, expansion_add=EF_CONSTRUCTION,
                  expansion_search=EF)
    index.add(np.arange(len(base)), base)
    load = time.perf_counter() - t0
    t0 = time.perf_counter()
    index.save(args.path + ".bin")
    return {"load_seconds": load, "flush_seconds": time.perf_counter() - t0, "written": written_bytes() - w0,
            "peak_kib": peak_kib(), "disk": disk_bytes(args.path)}


def reopen_figures(args, open_index, first_query, all_queries):
    """Times OPEN_INDEX() and the first query after it (in this fresh
    process), then a warm query (the median of 20 after the first pass over
    the queries); the resident size after the first query; recall@10."""
    queries, gt = queries_and_gt(args)
    if args.cold:
        drop_cache(args.path)
    t0 = time.perf_counter()
    index = open_index()
    t1 = time.perf_counter()
    first_query(index, queries[0])
    t2 = time.perf_counter()
    rss = rss_kib()
    heap, heap_free = heap_kib()
    found = all_queries(index, queries)
    warm = []
    for q in queries[:20]:
        t3 = time.perf_counter()
        first_query(index, q)
        warm.append(time.perf_counter() - t3)
    return {"reopen_seconds": t2 - t0, "open_seconds": t1 - t0, "first_query_seconds": t2 - t1,
            "warm_query_seconds": statistics.median(warm), "rss_kib": rss, "heap_kib": heap, "heap_free_kib": heap_free,
            "recall": recall_at_10(found, gt)}


def kelvara_reopen(args):
    import kelvara
    return reopen_figures(args, lambda: kelvara.open(args.path),
                          lambda db, q: db.search(q, k=10, ef=EF),
                          lambda db, qs: [[int(r["id"]) for r in db.search(q, k=10, ef=EF)] for q in qs])


def hnswlib_reopen(args):
    import hnswlib
    dim = np.load(args.data + ".query.npy", mmap_mode="r").shape[1]

    def load():
        index = hnswlib.Index(space="l2", dim=dim)
        index.load_index(args.path + ".bin")
        index.set_ef(EF)
        return index
    return reopen_figures(args, load, lambda index, q: index.knn_query(q[None, :], k=10, num_threads=1),
                          lambda index, qs: index.knn_query(qs, k=10, num_threads=1)[0])


def faiss_reopen(args):
    import faiss

    def load():
        index = faiss.read_index(args.path + ".bin")
        index.hnsw.efSearch = EF
        faiss.omp_set_num_threads(1)
        return index
    return reopen_figures(args, load, lambda index, q: index.search(q[None, :], 10),
                          lambda index, qs: index.search(qs, 10)[1])


def usearch_reopen(args):
    from usearch.index import Index

    def load():
        index = Index.restore(args.path + ".bin")
        index.expansion_search = EF
        return index
    return reopen_figures(args, load, lambda index, q: index.search(q, 10, threads=1),
                          lambda index, qs: [list(index.search(q, 10, threads=1).keys) for q in qs])


def kelvara_batched(args):
    import kelvara
    base = base_vectors(args)
    ids = ids_for(len(base))
    t0 = time.perf_counter()
    db = kelvara.open(args.path, dimensions=base.shape[1], m=M, ef_construction=EF_CONSTRUCTION)
    flushes = 0.0
    for start in range(0, len(base), args.batch):
        end = min(start + args.batch, len(base))
        db.set(ids=ids[start:end], vectors=base[start:end])
        if end % args.flush_every == 0 or end == len(base):
            f0 = time.perf_counter()
            db.flush()
            flushes += time.perf_counter() - f0
    db.close()
    return {"total_seconds": time.perf_counter() - t0, "flush_seconds": flushes, "peak_kib": peak_kib()}


def hnswlib_batched(args):
    import hnswlib
    base = base_vectors(args)
    t0 = time.perf_counter()
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
    threads = len(os.sched_getaffinity(0))
    saves = 0.0
    for start in range(0, len(base), args.batch):
        end = min(start + args.batch, len(base))
        index.add_items(base[start:end], np.arange(start, end), num_threads=threads)
        if end % args.flush_every == 0 or end == len(base):
            f0 = time.perf_counter()
            index.save_index(args.path + ".bin")
            saves += time.perf_counter() - f0
    return {"total_seconds": time.perf_counter() - t0, "flush_seconds": saves, "peak_kib": peak_kib()}


STEPS = {f.__name__: f for f in (kelvara_load, hnswlib_load, kelvara_reopen, hnswlib_reopen, kelvara_batched,
                                 hnswlib_batched, faiss_load, faiss_reopen, usearch_load, usearch_reopen)}


def child(args):
    print(json.dumps(STEPS[args.step](args)))


# ---- parent ----

def run(args, step, path, **extra):
    cmd = [sys.executable, os.path.abspath(__file__), "--step", step, "--path", path, "--data", args.data,
           "--n", str(args.n), "--queries", str(args.queries), "--batch", str(args.batch),
           "--flush-every", str(args.flush_every)]
    if extra.get("cold"):
        cmd.append("--cold")
    return run_json(cmd)


def fresh(path):
    for p in files_of(path):
        os.remove(p)
    for p in [path, path + ".segments"]:
        shutil.rmtree(p, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="100k x 128, one round")
    ap.add_argument("--data", help="PREFIX (default bench/data/synth1m; quick synth100k)")
    ap.add_argument("--n", type=int, default=0, help="first N base vectors (0: all)")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, help="default 2 (quick 1)")
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--flush-every", type=int, default=100000)
    ap.add_argument("--dir", default="/tmp/kelvara-persist")
    ap.add_argument("--skip-batched", action="store_true")
    ap.add_argument("--peers", default="faiss,usearch", help="peers beside hnswlib (empty: none)")
    ap.add_argument("--pin", default="")
    ap.add_argument("--step", help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    ap.add_argument("--cold", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.step:
        child(args)
        return
    pin(args.pin)
    args.data = args.data or os.path.join(DATA_DIR, "synth100k" if args.quick else "synth1m")
    args.rounds = args.rounds or (1 if args.quick else 2)
    if args.quick:
        args.flush_every = min(args.flush_every, 50000)
    ensure_data(args.data, args.n or (100_000 if args.quick else 1_000_000))

    base = np.load(args.data + ".base.npy", mmap_mode="r")
    n = args.n or len(base)
    args.n = n
    d = base.shape[1]
    raw = n * d * 4 + sum(len(str(i)) for i in range(n))
    os.makedirs(args.dir, exist_ok=True)
    peers = installed_peers([p for p in args.peers.split(",") if p])
    engines = ["kelvara"] + installed_peers(["hnswlib"]) + peers
    results = {(e, k): [] for e in engines for k in ("load", "warm", "cold", "batch")}
    loads = [loadavg()]
    print(f"{n:,} x {d}, M {M}, ef_construction {EF_CONSTRUCTION}, ef {EF}; {cores()} cores; "
          f"{kelvara_origin()}; {versions(engines[1:])}; load {loads[0]}", flush=True)
    for r in range(args.rounds):
        for e in alternating(engines, r):
            path = os.path.join(args.dir, e)
            fresh(path)
            loads.append(loadavg())
            try:
                results[(e, "load")].append(run(args, e + "_load", path))
                results[(e, "warm")].append(run(args, e + "_reopen", path))
                results[(e, "cold")].append(run(args, e + "_reopen", path, cold=True))
            except Exception as err:  # one engine failing leaves the others' figures
                print(f"  {e} failed: {err}", flush=True)
            fresh(path)
        if not args.skip_batched:
            for e in alternating([x for x in engines if x in ("kelvara", "hnswlib")], r):
                path = os.path.join(args.dir, e)
                fresh(path)
                loads.append(loadavg())
                results[(e, "batch")].append(run(args, e + "_batched", path))
                fresh(path)
        print(f"round {r + 1} done; load {loadavg()}", file=sys.stderr, flush=True)
    loads.append(loadavg())

    def med(e, key, field, scale=1.0):
        rows = results[(e, key)]
        return statistics.median(x[field] for x in rows) / scale if rows else float("nan")

    gb, mib, ms = 1e9, 1024.0, 1e-3
    # Targets: (peer, bound) pairs, the ratio of kelvara's figure to the peer's.
    rows = [
        ("files on disk (GB)", "load", "disk", gb, None),
        ("bytes written by load + flush (GB)", "load", "written", gb, None),
        ("load in one call (s)", "load", "load_seconds", 1.0, ("hnswlib", 1.0)),
        ("peak memory of the load (MiB)", "load", "peak_kib", mib, ("hnswlib", 1.15)),
        # kelvara checkpoints by itself inside a set() larger than its log bound,
        # so its flush after a one-call load has little or nothing left to write.
        ("flush / save after it (s; kelvara: its set() checkpointed already)", "load", "flush_seconds", 1.0, None),
        ("reopen + first query, warm (s)", "warm", "reopen_seconds", 1.0, ("faiss", 1.0)),
        ("  open alone, warm (s)", "warm", "open_seconds", 1.0, None),
        ("  first query alone, warm (ms)", "warm", "first_query_seconds", ms, None),
        ("a warm query after it (ms)", "warm", "warm_query_seconds", ms, None),
        ("reopen + first query, cold (s)", "cold", "reopen_seconds", 1.0, ("faiss", 1.0)),
        ("  first query alone, cold (ms)", "cold", "first_query_seconds", ms, None),
        ("resident memory after reopen (MiB)", "warm", "rss_kib", mib, ("hnswlib", 1.1)),
        ("  of which C heap in use (MiB)", "warm", "heap_kib", mib, None),
        ("  C heap held free (MiB)", "warm", "heap_free_kib", mib, None),
        ("recall@10 after reopen", "warm", "recall", 1.0, None),
    ]
    if not args.skip_batched and "hnswlib" in engines:
        rows += [(f"batches of {args.batch}, flush every {args.flush_every} (s)", "batch", "total_seconds", 1.0, None),
                 ("  of which flushes / saves (s)", "batch", "flush_seconds", 1.0, None)]
    others = engines[1:]
    print(f"\n{n:,} x {d}, every figure in a fresh process, median of {args.rounds} round(s) alternating; "
          f"load {', '.join(loads)}")
    print(f"raw data (vectors + ids): {raw / gb:.3f} GB; kelvara files / raw: "
          f"{med('kelvara', 'load', 'disk') / raw:.3f}")
    print("| | kelvara | " + " | ".join(f"{e} | kelvara / {e}" for e in others) + " | target |")
    print("|---|---|" + "---|---|" * len(others) + "---|")
    for name, key, field, scale, bound in rows:
        a = med("kelvara", key, field, scale)
        cells = []
        for e in others:
            b = med(e, key, field, scale)
            cells.append(f"{b:,.3f} | {a / b if b else float('nan'):.2f}x")
        target = ""
        if bound is not None and bound[0] in others:
            r = a / med(bound[0], key, field, scale)
            target = f"<= {bound[1]}x {bound[0]}{'' if r <= bound[1] else ' MISSED'}"
        print(f"| {name} | {a:,.3f} | " + " | ".join(cells) + f" | {target} |")
    first, warm = med("kelvara", "warm", "first_query_seconds"), med("kelvara", "warm", "warm_query_seconds")
    print(f"kelvara's first query after reopen / a warm query: {first / warm:.1f}x "
          f"(target <= 2x{'' if first <= 2 * warm else ', MISSED'})")


if __name__ == "__main__":
    main()
