#!/usr/bin/env python3
"""Batch search: kelvara's store batch search on its worker pool against
hnswlib's knn_query with the same number of threads, on the same graph
parameters (M 16, ef_construction 200) and data, in the same run. Rounds
alternate between the two; each figure is the best round. Prints both
recall@10 curves with queries per second and the QPS ratio at recall@10 0.95
(interpolated on each curve).

kelvara's graph and hnswlib's index are built once and kept beside the data
(a segment directory, an hnswlib index file), so later runs only search.

  python3 bench/batch_search_compare.py [--data PREFIX] [--n N] [--threads 8]
      [--binary build/release/bench/bench_batch_search] [--rounds 2]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ROOT, cores, loadavg, qps_at, recall_at_10, run_json  # noqa: E402
EFS = [10, 16, 32, 64, 128, 256, 512]


def hnswlib_curve(index, queries, gt, threads):
    curve = []
    for ef in EFS:
        index.set_ef(max(ef, 10))
        best = 0.0
        for _ in range(3):
            t0 = time.perf_counter()
            found, _ = index.knn_query(queries, k=10, num_threads=threads)
            best = max(best, len(queries) / (time.perf_counter() - t0))
        curve.append({"ef": ef, "recall": recall_at_10(found, gt), "qps": best})
    return curve


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth1m"))
    ap.add_argument("--n", type=int, default=0)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "bench", "bench_batch_search"))
    args = ap.parse_args()

    import hnswlib
    base = np.load(args.data + ".base.npy", mmap_mode="r")
    n = args.n or len(base)
    queries = np.load(args.data + ".query.npy")
    gt = np.load(args.data + ".gt.npy")
    path = f"{args.data}.n{n}.hnswlib.m16.efc200.bin"
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    if os.path.exists(path):
        index.load_index(path, max_elements=n)
    else:
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=42)
        index.add_items(np.ascontiguousarray(base[:n]), np.arange(n), num_threads=cores())
        index.save_index(path)

    ours_runs, theirs_runs = [], []
    for _ in range(args.rounds):
        ours_runs.append(run_json([args.binary, "--data", args.data, "--n", str(n), "--ef", ",".join(map(str, EFS))]))
        theirs_runs.append(hnswlib_curve(index, queries, gt, args.threads))

    def best(curves):
        return [max((c[i] for c in curves), key=lambda p: p["qps"]) for i in range(len(EFS))]

    ours = best([r["curve"] for r in ours_runs])
    theirs = best(theirs_runs)
    print(f"{n} x {base.shape[1]}, {len(queries)} queries, k 10; kelvara pool threads {ours_runs[0]['threads']}, "
          f"hnswlib threads {args.threads}; load {loadavg()}")
    print(f"{'ef':>5} | {'kelvara recall':>14} {'QPS':>9} | {'hnswlib recall':>14} {'QPS':>9} | QPS ratio")
    for a, b in zip(ours, theirs):
        print(f"{a['ef']:>5} | {a['recall']:>14.4f} {a['qps']:>9.0f} | {b['recall']:>14.4f} {b['qps']:>9.0f} | "
              f"{a['qps'] / b['qps']:.2f}")
    for target in (0.95, 0.99):
        qa, qb = qps_at(ours, target), qps_at(theirs, target)
        if qa and qb:
            print(f"QPS at recall@10 {target}: kelvara {qa:.0f}  hnswlib {qb:.0f}  ratio {qa / qb:.2f} (target >= 1.0)")
        else:
            print(f"QPS at recall@10 {target}: a curve does not reach it")


if __name__ == "__main__":
    sys.exit(main())
