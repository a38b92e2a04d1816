#!/usr/bin/env python3
"""The in-memory store's writes and filter evaluation beside peers, in the
same run, alternating (ours, peers, ours, peers, ...), best round of each.

Writes: a loop of single kelvara set() calls against one set_batch() of the
same records (M 16, ef_construction 100, L2, small JSON metadata), beside
hnswlib add_items called once per vector on one thread and once for all
vectors on every thread (the graph alone, no ids or metadata).

Filters: kelvara evaluate_bitmap over the metadata index and per-record
matches() over 1,000,000 records' JSON metadata, for filters that select
1 %, 10 % and 50 % of them, beside NumPy computing the same slot set from
one column (np.flatnonzero of a comparison).

  python3 bench/store_compare.py [--data PREFIX] [--n N] [--filter-n N] [--rounds R]
      [--binary build/release/bench/bench_store]
"""
import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ROOT, cores, loadavg, run_json  # noqa: E402


def peers(args):
    import hnswlib
    base = np.load(args.data + ".base.npy", mmap_mode="r")[: args.n].astype(np.float32)
    n = len(base)
    threads = cores()
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=42)
    t0 = time.perf_counter()
    for i in range(n):
        index.add_items(base[i : i + 1], [i], num_threads=1)
    loop = n / (time.perf_counter() - t0)
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=42)
    t0 = time.perf_counter()
    index.add_items(base, np.arange(n), num_threads=threads)
    batch = n / (time.perf_counter() - t0)

    i = np.arange(args.filter_n)
    cat, num, flag = (i % 100).astype(np.int32), (i % 1000).astype(np.int64), (i % 2 == 0)
    masks = {"1%": lambda: np.flatnonzero(cat == 7), "10%": lambda: np.flatnonzero(num < 100),
             "50%": lambda: np.flatnonzero(flag)}
    filters = []
    for name, f in masks.items():
        times = []
        for _ in range(20):
            t0 = time.perf_counter()
            r = f()
            times.append((time.perf_counter() - t0) * 1e6)
        filters.append({"selectivity": name, "count": int(len(r)), "numpy_us": sorted(times)[len(times) // 2]})
    return {"hnswlib_loop_rps": loop, "hnswlib_batch_rps": batch, "threads": threads, "filters": filters}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth1m"))
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--filter-n", type=int, default=1000000)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "bench", "bench_store"))
    ap.add_argument("--peer-worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peer_worker:
        print(json.dumps(peers(args)))
        return
    common = ["--data", args.data, "--n", str(args.n), "--filter-n", str(args.filter_n)]
    ours, theirs = [], []
    for _ in range(args.rounds):
        ours.append(run_json([args.binary] + common))
        theirs.append(run_json([sys.executable, os.path.abspath(__file__), "--peer-worker"] + common))
    best = lambda rows, key: max(r[key] for r in rows)
    loop, batch = best(ours, "set_loop_rps"), best(ours, "set_batch_rps")
    hloop, hbatch = best(theirs, "hnswlib_loop_rps"), best(theirs, "hnswlib_batch_rps")
    print(f"{args.n} records, dimension from {args.data}; load: {loadavg()}; "
          f"{theirs[0]['threads']} threads for batches; best of {args.rounds} alternating rounds")
    print(f"{'writes (records/s)':28} {'kelvara':>12} {'hnswlib':>12} {'ratio':>7}")
    print(f"{'single-record loop':28} {loop:12.0f} {hloop:12.0f} {loop / hloop:7.2f}")
    print(f"{'one batch':28} {batch:12.0f} {hbatch:12.0f} {batch / hbatch:7.2f}")
    print(f"{'batch / loop':28} {batch / loop:12.2f} {hbatch / hloop:12.2f}")
    print()
    print(f"{args.filter_n} records; time per evaluation (us), median")
    print(f"{'selects':8} {'count':>8} {'evaluate_bitmap':>16} {'matches()':>12} {'numpy':>10} "
          f"{'bitmap/numpy':>13} {'matches/bitmap':>15}")
    for k in range(len(ours[0]["filters"])):
        b = min(r["filters"][k]["bitmap_us"] for r in ours)
        m = min(r["filters"][k]["matches_us"] for r in ours)
        p = min(r["filters"][k]["numpy_us"] for r in theirs)
        f = ours[0]["filters"][k]
        assert f["count"] == theirs[0]["filters"][k]["count"], "kelvara and numpy select different sets"
        print(f"{f['selectivity']:8} {f['count']:8} {b:16.1f} {m:12.1f} {p:10.1f} {b / p:13.2f} {m / b:15.1f}")


if __name__ == "__main__":
    main()
