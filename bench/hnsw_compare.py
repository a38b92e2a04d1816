#!/usr/bin/env python3
"""Single-thread HNSW benchmark: kelvara against hnswlib on the same files.

Builds both graphs by one-by-one inserts on one thread (M 16, ef_construction
200, seed 42), then searches every query one at a time for each ef and prints
recall@10 and queries per second of both, the insert throughput of both, and
the QPS ratio at recall@10 = 0.95 (interpolated on each curve). The two run
in strictly alternating rounds (kelvara, hnswlib, kelvara, ...) so every
ratio compares runs taken back to back; the medians close the report.

  python3 bench/hnsw_compare.py [--data PREFIX] [--n N]

PREFIX.base.npy / .query.npy / .gt.npy come from bench/make_dataset.py;
they are generated when missing.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ROOT, ensure_data, exact_top10, loadavg, qps_at, recall_at_10  # noqa: E402

EFS = [10, 16, 32, 64, 128, 256, 512]


def run_hnswlib(base, queries, gt, m, efc, seed, reps):
    import hnswlib
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=m, ef_construction=efc, random_seed=seed)
    index.set_num_threads(1)
    t0 = time.perf_counter()
    for i in range(0, len(base), 10000):  # add_items on one thread inserts one by one
        index.add_items(base[i:i + 10000], np.arange(i, min(i + 10000, len(base))), num_threads=1)
    build = time.perf_counter() - t0
    curve = []
    for ef in EFS:
        index.set_ef(ef)
        elapsed = None
        for _ in range(reps):  # the fastest pass counts, as for kelvara
            t0 = time.perf_counter()
            # One call, one thread: hnswlib answers the queries one after
            # another in C++, so no Python overhead per query counts against it.
            found, _ = index.knn_query(queries, k=10, num_threads=1)
            t = time.perf_counter() - t0
            elapsed = t if elapsed is None else min(elapsed, t)
        curve.append({"ef": ef, "recall": recall_at_10(found, gt), "qps": len(queries) / elapsed})
    return {"build_seconds": build, "curve": curve}


def run_kelvara(prefix, binary, m, efc, n, reps, gt):
    # Both libraries are scored against the same ground truth.
    with tempfile.TemporaryDirectory() as tmp:
        gt_path = os.path.join(tmp, "gt.npy")
        np.save(gt_path, np.ascontiguousarray(gt[:, :10], dtype=np.int32))
        out = subprocess.run([binary, "--data", prefix, "--m", str(m), "--ef-construction", str(efc),
                              "--n", str(n), "--ef", ",".join(map(str, EFS)), "--reps", str(reps),
                              "--gt", gt_path],
                             check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth1m"))
    ap.add_argument("--n", type=int, default=1_000_000, help="use the first N base vectors")
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--reps", type=int, default=3, help="timed passes per ef; the fastest counts")
    ap.add_argument("--rounds", type=int, default=1, help="kelvara/hnswlib pairs, run back to back")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "bench", "bench_hnsw"))
    args = ap.parse_args()
    ensure_data(args.data, args.n)
    full = np.load(args.data + ".base.npy", mmap_mode="r")
    base = np.ascontiguousarray(full[: args.n])
    queries = np.load(args.data + ".query.npy")
    gt = np.load(args.data + ".gt.npy")
    if args.n < len(full):  # ground truth of the subset, by exact scan
        gt = exact_top10(base, queries)

    n = len(base)
    print(f"HNSW single thread, n={n}, d={base.shape[1]}, M={args.m}, "
          f"ef_construction={args.ef_construction}, {len(queries)} queries, k=10; "
          f"{args.rounds} rounds, each kelvara then hnswlib back to back")
    insert_ratios, qps_ratios = [], {}
    for r in range(args.rounds):
        ours = run_kelvara(args.data, args.binary, args.m, args.ef_construction, args.n, args.reps, gt)
        theirs = run_hnswlib(base, queries, gt, args.m, args.ef_construction, 42, args.reps)
        load = loadavg()
        ratio = theirs["build_seconds"] / ours["build_seconds"]
        insert_ratios.append(ratio)
        print(f"\nround {r + 1} (load {load})")
        print(f"insert throughput: kelvara {n / ours['build_seconds']:.0f}/s, "
              f"hnswlib {n / theirs['build_seconds']:.0f}/s, ratio {ratio:.2f}")
        print(f"{'ef':>5} {'kelvara recall':>15} {'kelvara QPS':>12} {'hnswlib recall':>15} "
              f"{'hnswlib QPS':>12} {'QPS ratio':>10}")
        for a, b in zip(ours["curve"], theirs["curve"]):
            print(f"{a['ef']:>5} {a['recall']:>15.4f} {a['qps']:>12.0f} {b['recall']:>15.4f} "
                  f"{b['qps']:>12.0f} {a['qps'] / b['qps']:>10.2f}")
        for target in (0.95, 0.99):
            ours_t, theirs_t = qps_at(ours["curve"], target), qps_at(theirs["curve"], target)
            if ours_t and theirs_t:
                qps_ratios.setdefault(target, []).append(ours_t / theirs_t)
                print(f"QPS at recall@10 = {target}: kelvara {ours_t:.0f}, hnswlib {theirs_t:.0f}, "
                      f"ratio {ours_t / theirs_t:.2f}")
            else:
                print(f"recall@10 = {target} is not bracketed by both curves")
        print(f"recall@10 at ef 512: kelvara {ours['curve'][-1]['recall']:.4f}, "
              f"hnswlib {theirs['curve'][-1]['recall']:.4f}")
        sys.stdout.flush()
    print(f"\nmedian insert-rate ratio {statistics.median(insert_ratios):.2f}")
    for target, values in qps_ratios.items():
        print(f"median QPS ratio at recall@10 {target}: {statistics.median(values):.2f}")


if __name__ == "__main__":
    main()
