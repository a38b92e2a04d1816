#!/usr/bin/env python3
"""Persistence at scale through the Python module, beside hnswlib in the same
run (same vectors, M, ef_construction), every measurement in a fresh process,
the two engines alternating round by round:

  load     one set() of all records, then flush(); hnswlib add_items, then
           save_index. Time of each step, bytes the process wrote
           (/proc/self/io), peak resident memory, files on disk.
  reopen   open + first query, warm (files in the page cache) and cold (the
           files' pages dropped with posix_fadvise first); resident memory
           after it; recall@10 of the queries against the ground truth.
  batched  the records in batches of --batch with a flush every --flush-every
           records; hnswlib add_items of the same batches with a save_index at
           the same points. Total time.
  peers    faiss IndexHNSWFlat and usearch (same M and ef_construction): build
           and save, then reopen + first query and resident memory after it,
           in the same rounds (a second table; the targets are hnswlib's).

    python3 bench/persist_compare.py [--data /work/data/synth1m] [--n N]
        [--rounds 2] [--dir /tmp/kelvara-persist] [--skip-batched] [--skip-peers]

Run the 1M figures alone on the machine. The raw data size is n x d x 4 bytes
of vectors plus the ids' bytes (the records carry no metadata).
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import recall_at_10  # noqa: E402

M, EF_CONSTRUCTION, EF = 16, 200, 64


def proc_field(path, key):
    """The number after `key` in a /proc file such as /proc/self/io."""
    with open(path) as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def written_bytes():
    return proc_field("/proc/self/io", "write_bytes:")


def rss_kib():
    return proc_field("/proc/self/status", "VmRSS:")


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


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
            "peak_kib": peak_kib(), "disk": disk_bytes(args.path)}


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


def kelvara_reopen(args):
    import kelvara
    queries, gt = queries_and_gt(args)
    if args.cold:
        drop_cache(args.path)
    t0 = time.perf_counter()
    db = kelvara.open(args.path)
    db.search(queries[0], k=10, ef=EF)
    total = time.perf_counter() - t0
    rss = rss_kib()
    found = [[int(r["id"]) for r in db.search(q, k=10, ef=EF)] for q in queries]
    return {"reopen_seconds": total, "rss_kib": rss, "recall": recall_at_10(found, gt)}


def hnswlib_reopen(args):
    import hnswlib
    queries, gt = queries_and_gt(args)
    if args.cold:
        drop_cache(args.path)
    t0 = time.perf_counter()
    index = hnswlib.Index(space="l2", dim=queries.shape[1])
    index.load_index(args.path + ".bin")
    index.set_ef(EF)
    index.knn_query(queries[:1], k=10)
    total = time.perf_counter() - t0
    rss = rss_kib()
    found, _ = index.knn_query(queries, k=10, num_threads=1)
    return {"reopen_seconds": total, "rss_kib": rss, "recall": recall_at_10(found, gt)}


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


def faiss_reopen(args):
    import faiss
    queries, gt = queries_and_gt(args)
    if args.cold:
        drop_cache(args.path)
    t0 = time.perf_counter()
    index = faiss.read_index(args.path + ".bin")
    index.hnsw.efSearch = EF
    index.search(queries[:1], 10)
    total = time.perf_counter() - t0
    rss = rss_kib()
    faiss.omp_set_num_threads(1)
    _, found = index.search(queries, 10)
    return {"reopen_seconds": total, "rss_kib": rss, "recall": recall_at_10(found, gt)}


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


def usearch_reopen(args):
    from usearch.index import Index
    queries, gt = queries_and_gt(args)
    if args.cold:
        drop_cache(args.path)
    t0 = time.perf_counter()
    index = Index.restore(args.path + ".bin")
    index.expansion_search = EF
    index.search(queries[0], 10)
    total = time.perf_counter() - t0
    rss = rss_kib()
    found = [list(index.search(q, 10).keys) for q in queries]
    return {"reopen_seconds": total, "rss_kib": rss, "recall": recall_at_10(found, gt)}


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
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def fresh(path):
    for p in files_of(path):
        os.remove(p)
    for p in [path, path + ".segments"]:
        shutil.rmtree(p, ignore_errors=True)


def load_avg():
    return os.getloadavg()[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default="/work/data/synth1m")
    ap.add_argument("--n", type=int, default=0, help="first N base vectors (0: all)")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--flush-every", type=int, default=100000)
    ap.add_argument("--dir", default="/tmp/kelvara-persist")
    ap.add_argument("--skip-batched", action="store_true")
    ap.add_argument("--skip-peers", action="store_true", help="no faiss / usearch rows")
    ap.add_argument("--step")
    ap.add_argument("--path")
    ap.add_argument("--cold", action="store_true")
    args = ap.parse_args()
    if args.step:
        child(args)
        return

    base = np.load(args.data + ".base.npy", mmap_mode="r")
    n = args.n or len(base)
    args.n = n
    d = base.shape[1]
    raw = n * d * 4 + sum(len(str(i)) for i in range(n))
    os.makedirs(args.dir, exist_ok=True)
    ours, theirs = os.path.join(args.dir, "kelvara"), os.path.join(args.dir, "hnswlib")
    results = {k: [] for k in ("k_load", "h_load", "k_warm", "h_warm", "k_cold", "h_cold", "k_batch", "h_batch",
                               "f_load", "f_warm", "f_cold", "u_load", "u_warm", "u_cold")}
    peers = {"f": ("faiss", os.path.join(args.dir, "faiss")), "u": ("usearch", os.path.join(args.dir, "usearch"))}
    loads = []
    for r in range(args.rounds):
        order = [("k", ours), ("h", theirs)] if r % 2 == 0 else [("h", theirs), ("k", ours)]
        for who, path in order:
            name = "kelvara" if who == "k" else "hnswlib"
            loads.append(load_avg())
            fresh(path)
            results[who + "_load"].append(run(args, name + "_load", path))
            loads.append(load_avg())
            results[who + "_warm"].append(run(args, name + "_reopen", path))
            results[who + "_cold"].append(run(args, name + "_reopen", path, cold=True))
        if not args.skip_peers:
            for who, (name, path) in peers.items():
                fresh(path)
                loads.append(load_avg())
                results[who + "_load"].append(run(args, name + "_load", path))
                results[who + "_warm"].append(run(args, name + "_reopen", path))
                results[who + "_cold"].append(run(args, name + "_reopen", path, cold=True))
        if not args.skip_batched:
            for who, path in order:
                name = "kelvara" if who == "k" else "hnswlib"
                fresh(path)
                loads.append(load_avg())
                results[who + "_batch"].append(run(args, name + "_batched", path))
        print(f"round {r + 1}: " + json.dumps({k: v[-1] for k, v in results.items() if v}), file=sys.stderr)

    def med(key, field):
        return statistics.median(x[field] for x in results[key])

    gb, mib = 1e9, 1024.0
    rows = [
        ("files on disk (GB)", med("k_load", "disk") / gb, med("h_load", "disk") / gb),
        ("bytes written by load + flush (GB)", med("k_load", "written") / gb, med("h_load", "written") / gb),
        ("load: set / add_items (s)", med("k_load", "load_seconds"), med("h_load", "load_seconds")),
        ("flush / save_index (s)", med("k_load", "flush_seconds"), med("h_load", "flush_seconds")),
        ("reopen + first query, warm (s)", med("k_warm", "reopen_seconds"), med("h_warm", "reopen_seconds")),
        ("reopen + first query, cold (s)", med("k_cold", "reopen_seconds"), med("h_cold", "reopen_seconds")),
        ("resident memory after reopen (MiB)", med("k_warm", "rss_kib") / mib, med("h_warm", "rss_kib") / mib),
        ("peak memory of the load (MiB)", med("k_load", "peak_kib") / mib, med("h_load", "peak_kib") / mib),
    ]
    if not args.skip_batched:
        rows.append((f"batched load, {args.batch} per set, flush every {args.flush_every} (s)",
                     med("k_batch", "total_seconds"), med("h_batch", "total_seconds")))
        rows.append(("  of which flushes / saves (s)", med("k_batch", "flush_seconds"),
                     med("h_batch", "flush_seconds")))
    print(f"\n{n} x {d}, M {M}, ef_construction {EF_CONSTRUCTION}, ef {EF}, {args.rounds} rounds (median); "
          f"load average {min(loads):.1f}-{max(loads):.1f} on {os.cpu_count()} cores")
    print(f"raw data (vectors + ids): {raw / gb:.3f} GB; kelvara files / raw: {med('k_load', 'disk') / raw:.3f}")
    print(f"recall@10 after reopen: kelvara {med('k_warm', 'recall'):.4f}, hnswlib {med('h_warm', 'recall'):.4f}")
    print("| | kelvara | hnswlib | ratio |\n|---|---|---|---|")
    for name, a, b in rows:
        print(f"| {name} | {a:.3f} | {b:.3f} | {a / b if b else float('nan'):.2f}x |")
    if not args.skip_peers:
        print("\nbeside faiss (IndexHNSWFlat) and usearch; ratio = kelvara / peer")
        print("| | kelvara | faiss | ratio | usearch | ratio |\n|---|---|---|---|---|---|")
        for name, key, field, scale in [("files on disk (GB)", "load", "disk", gb),
                                        ("flush / save (s)", "load", "flush_seconds", 1.0),
                                        ("reopen + first query, warm (s)", "warm", "reopen_seconds", 1.0),
                                        ("reopen + first query, cold (s)", "cold", "reopen_seconds", 1.0),
                                        ("resident memory after reopen (MiB)", "warm", "rss_kib", mib)]:
            a = med("k_" + key, field) / scale
            f = med("f_" + key, field) / scale
            u = med("u_" + key, field) / scale
            print(f"| {name} | {a:.3f} | {f:.3f} | {a / f:.2f}x | {u:.3f} | {a / u:.2f}x |")
        print(f"recall@10 after reopen: faiss {med('f_warm', 'recall'):.4f}, usearch {med('u_warm', 'recall'):.4f}")


if __name__ == "__main__":
    main()
