#!/usr/bin/env python3
"""Reopen benchmark: kelvara's open of a flushed database plus its first query,
with the saved graph reused and with the graph rebuilt, beside hnswlib's
load_index of a graph over the same vectors (same M and ef_construction) plus
its first query, in the same run, alternating. Then the cost of a flush after
no change, after one insert and after 1 % new records.

Every measurement runs in a fresh process, files warm in the page cache.

  python3 bench/reopen_compare.py [--data PREFIX] [--n N] [--rounds 3]
      [--dir /tmp/kelvara-reopen] [--binary build/release/bench/bench_reopen]
      [--skip-flush-costs]
Recall is against PREFIX.gt.npy (the whole base set) unless --gt names the
ground truth of the first N vectors.
"""
import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ROOT, cores, loadavg, peak_rss_mib, recall_at_10, run_json  # noqa: E402


def hnswlib_build(args):
    import hnswlib
    base = np.load(args.data + ".base.npy", mmap_mode="r")
    n = args.n or len(base)
    base = np.ascontiguousarray(base[:n])
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=n, M=args.m, ef_construction=args.ef_construction, random_seed=42)
    t0 = time.perf_counter()
    index.add_items(base, np.arange(n), num_threads=cores())
    build = time.perf_counter() - t0
    index.save_index(args.hnswlib_path)
    print(json.dumps({"build_seconds": build, "bytes": os.path.getsize(args.hnswlib_path)}))


def hnswlib_load(args):
    import hnswlib
    queries = np.load(args.data + ".query.npy")
    gt = np.load(args.gt or args.data + ".gt.npy")
    dim = queries.shape[1]
    t0 = time.perf_counter()
    index = hnswlib.Index(space="l2", dim=dim)
    index.load_index(args.hnswlib_path)
    load = time.perf_counter() - t0
    index.set_ef(args.ef)
    t0 = time.perf_counter()
    index.knn_query(queries[:1], k=10)
    first = time.perf_counter() - t0
    found, _ = index.knn_query(queries, k=10, num_threads=1)
    print(json.dumps({"open_seconds": load, "first_query_seconds": first, "recall": recall_at_10(found, gt),
                      "peak_rss_kib": peak_rss_mib() * 1024}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth1m"))
    ap.add_argument("--n", type=int, default=0, help="use the first N base vectors (0: all)")
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--ef", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default="/tmp/kelvara-reopen")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "bench", "bench_reopen"))
    ap.add_argument("--gt", help="ground truth of the first N vectors (default PREFIX.gt.npy)")
    ap.add_argument("--skip-flush-costs", action="store_true")
    ap.add_argument("--worker", choices=["build", "load"], help=argparse.SUPPRESS)
    ap.add_argument("--hnswlib-path", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker == "build":
        return hnswlib_build(args)
    if args.worker == "load":
        return hnswlib_load(args)

    os.makedirs(args.dir, exist_ok=True)
    db = os.path.join(args.dir, "db")
    hpath = os.path.join(args.dir, "hnswlib.bin")
    common = ["--data", args.data]
    size = ["--n", str(args.n)] if args.n else []
    gt = ["--gt", args.gt] if args.gt else []
    me = [sys.executable, os.path.abspath(__file__)] + common + size + [
        "--m", str(args.m), "--ef-construction", str(args.ef_construction), "--ef", str(args.ef),
        "--hnswlib-path", hpath] + gt

    ours_build = run_json([args.binary, "build", "--db", db, "--m", str(args.m), "--ef-construction",
                           str(args.ef_construction)] + common + size)
    theirs_build = run_json(me + ["--worker", "build"])
    print(f"n = {ours_build['n']}, M {args.m}, ef_construction {args.ef_construction}, query ef {args.ef}; "
          f"load {loadavg()}")
    print(f"build: kelvara {ours_build['build_seconds']:.1f} s (first flush {ours_build['flush_seconds']:.2f} s, "
          f"{ours_build['flush_bytes'] / 1e6:.0f} MB), hnswlib {theirs_build['build_seconds']:.1f} s "
          f"(index file {theirs_build['bytes'] / 1e6:.0f} MB)")

    reused, loads, rebuilt = [], [], []
    for r in range(args.rounds):
        reused.append(run_json([args.binary, "reopen", "--db", db, "--ef", str(args.ef)] + common + gt))
        loads.append(run_json(me + ["--worker", "load"]))
        if r == 0:
            rebuilt.append(run_json([args.binary, "reopen", "--db", db, "--ef", str(args.ef), "--rebuild"] + common +
                                    gt))

    def best(rows):
        return min(rows, key=lambda x: x["open_seconds"] + x["first_query_seconds"])

    h = best(loads)
    h_total = h["open_seconds"] + h["first_query_seconds"]
    print(f"{'':28} {'open s':>8} {'1st query ms':>12} {'total s':>8} {'/hnswlib':>8} {'recall@10':>9} "
          f"{'peak MiB':>8}")
    for name, row in (("kelvara, saved graph reused", best(reused)), ("kelvara, graph rebuilt", best(rebuilt)),
                      ("hnswlib load_index", h)):
        total = row["open_seconds"] + row["first_query_seconds"]
        print(f"{name:28} {row['open_seconds']:>8.3f} {row['first_query_seconds'] * 1e3:>12.2f} {total:>8.3f} "
              f"{total / h_total:>8.2f} {row['recall']:>9.4f} {row['peak_rss_kib'] / 1024:>8.0f}")
    if not all(r["loaded"] for r in reused) or any(r["loaded"] for r in rebuilt):
        # bench_reopen calls a graph loaded when it finds a frozen segment; a
        # small database's whole graph can be one mutable segment.
        print(f"note: bench_reopen reports the saved graph loaded {[r['loaded'] for r in reused]} on reuse and "
              f"{[r['loaded'] for r in rebuilt]} after --rebuild; compare the open times above")
    print("target: reused reopen + first query <= 1 s and <= 2x hnswlib load")

    if args.skip_flush_costs:
        return
    costs = run_json([args.binary, "flush", "--db", db] + common + size)
    print(f"flush costs at n = {ours_build['n']}:")
    print(f"flush after no change:     {costs['no_change'][0]:.2f} s, {costs['no_change'][1] / 1e6:.0f} MB written")
    print(f"flush after one insert:    {costs['one_insert'][0]:.2f} s, {costs['one_insert'][1] / 1e6:.0f} MB written")
    print(f"flush after 1 % new ({costs['one_percent_records']}): {costs['one_percent'][0]:.2f} s, "
          f"{costs['one_percent'][1] / 1e6:.0f} MB written")


if __name__ == "__main__":
    main()
