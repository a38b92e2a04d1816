#!/usr/bin/env python3
"""Exact scan: kelvara's scan of a record table against NumPy on one thread,
in the same run, alternating, on the first N base vectors of a benchmark set.

NumPy's form is what a user would write: `X @ q` (BLAS matrix-vector product)
plus `argpartition` for the k smallest and a sort of those k; the row norms
that L2 and cosine need are computed once, outside the timed loop. kelvara's
figure comes from bench_exact_scan, which times the store's exact scan over a
record table of the same vectors. Both run on one thread (BLAS limited through
threadpoolctl when present, else through its environment variables set before
NumPy loads).

  python3 bench/exact_scan_compare.py [--data PREFIX] [--n 100000] [--queries 200]
      [--binary build/release/bench/bench_exact_scan] [--rounds 3]
"""
import argparse
import os
import sys
import time

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ROOT, loadavg, run_json  # noqa: E402
K = 10


def numpy_qps(base, queries, metric):
    if metric == "L2":
        norms = (base * base).sum(1)
    elif metric == "Cosine":
        inv = 1.0 / np.maximum(np.linalg.norm(base, axis=1), 1e-30)
    t0 = time.perf_counter()
    for q in queries:
        dots = base @ q
        if metric == "L2":
            dist = norms - 2.0 * dots
        elif metric == "Cosine":
            dist = 1.0 - dots * inv / max(float(np.linalg.norm(q)), 1e-30)
        else:
            dist = -dots
        idx = np.argpartition(dist, K)[:K]
        idx[np.argsort(dist[idx])]
    return len(queries) / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth1m"))
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "bench", "bench_exact_scan"))
    args = ap.parse_args()
    base = np.ascontiguousarray(np.load(args.data + ".base.npy", mmap_mode="r")[: args.n], dtype=np.float32)
    queries = np.ascontiguousarray(np.load(args.data + ".query.npy")[: args.queries], dtype=np.float32)
    try:
        from threadpoolctl import threadpool_info, threadpool_limits
        threadpool_limits(1)
        blas = ", ".join(f"{i['internal_api']} {i.get('architecture', '')} threads {i['num_threads']}"
                         for i in threadpool_info())
    except ImportError:
        blas = "threadpoolctl missing; BLAS threads from the environment"
    print(f"{args.n} x {base.shape[1]}, {len(queries)} queries, k {K}, one thread; NumPy {np.__version__} ({blas}); "
          f"load {loadavg()}")
    print(f"{'metric':<13} | {'kelvara QPS':>11} | {'NumPy QPS':>10} | ratio")
    for metric in ("L2", "Cosine", "InnerProduct"):
        ours, theirs = [], []
        for _ in range(args.rounds):
            ours.append(run_json([args.binary, "--data", args.data, "--n", str(args.n), "--queries",
                                  str(args.queries), "--metric", metric])["qps"])
            theirs.append(numpy_qps(base, queries, metric))
        a, b = max(ours), max(theirs)
        print(f"{metric:<13} | {a:>11.0f} | {b:>10.0f} | {a / b:.2f}")


if __name__ == "__main__":
    sys.exit(main())
