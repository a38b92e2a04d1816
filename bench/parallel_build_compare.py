#!/usr/bin/env python3
"""Parallel HNSW build benchmark: kelvara's parallel builder against hnswlib's
multi-threaded add_items, in the same run, on the same files.

Both build with M 16, ef_construction 200 on all processors of this process
(its affinity mask), each build in its own process so that its peak resident
size (ru_maxrss) is its own. Both then answer the queries for each ef with 8
search threads (kelvara: 8 threads calling search; hnswlib: batch knn_query
with num_threads=8). Prints build times and their ratio, both recall@10
curves with queries per second, both peak resident sizes, and the QPS ratio
at recall@10 = 0.95 (interpolated on each curve).

  python3 bench/parallel_build_compare.py [--data PREFIX] [--n N]
      [--binary build/bench/bench_parallel_build]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

from common import qps_at, recall_at_10

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EFS = [10, 16, 32, 64, 128, 256]


def hnswlib_worker(args):
    """Runs in its own process: build, search, print one JSON line."""
    import hnswlib
    base = np.load(args.data + ".base.npy")
    if args.n:
        base = base[: args.n]
    queries = np.load(args.data + ".query.npy")
    gt = np.load(args.data + ".gt.npy")
    threads = len(os.sched_getaffinity(0))
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=args.m, ef_construction=args.ef_construction, random_seed=42)
    t0 = time.perf_counter()
    index.add_items(base, np.arange(len(base)), num_threads=threads)
    build = time.perf_counter() - t0
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    curve = []
    for ef in EFS:
        index.set_ef(max(ef, 10))
        t0 = time.perf_counter()
        found, _ = index.knn_query(queries, k=10, num_threads=args.search_threads)
        elapsed = time.perf_counter() - t0
        curve.append({"ef": ef, "recall": recall_at_10(found, gt), "qps": len(queries) / elapsed})
    print(json.dumps({"build_seconds": build, "peak_rss_kib": rss, "threads": threads, "curve": curve}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default="/work/bench-data/synth1m")
    ap.add_argument("--n", type=int, default=0, help="use the first N base vectors (0: all)")
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--search-threads", type=int, default=8)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "bench", "bench_parallel_build"))
    ap.add_argument("--hnswlib-worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.hnswlib_worker:
        hnswlib_worker(args)
        return

    common = ["--data", args.data, "--m", str(args.m), "--ef-construction", str(args.ef_construction),
              "--search-threads", str(args.search_threads)]
    if args.n:
        common += ["--n", str(args.n)]
    ours = json.loads(subprocess.run([args.binary] + common + ["--ef", ",".join(map(str, EFS))], check=True,
                                     capture_output=True, text=True).stdout.strip().splitlines()[-1])
    theirs = json.loads(subprocess.run([sys.executable, os.path.abspath(__file__), "--hnswlib-worker"] + common,
                                       check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1])

    print(f"build threads: kelvara {ours['threads']}, hnswlib {theirs['threads']}; "
          f"search threads {args.search_threads}")
    print(f"build seconds: kelvara {ours['build_seconds']:.2f}  hnswlib {theirs['build_seconds']:.2f}  "
          f"ratio {ours['build_seconds'] / theirs['build_seconds']:.3f} (target <= 0.8)")
    print(f"peak RSS MiB:  kelvara {ours['peak_rss_kib'] / 1024:.0f}  hnswlib {theirs['peak_rss_kib'] / 1024:.0f}")
    print(f"{'ef':>5} | {'kelvara recall':>14} {'QPS':>9} | {'hnswlib recall':>14} {'QPS':>9}")
    for a, b in zip(ours["curve"], theirs["curve"]):
        print(f"{a['ef']:>5} | {a['recall']:>14.4f} {a['qps']:>9.0f} | {b['recall']:>14.4f} {b['qps']:>9.0f}")
    qa, qb = qps_at(ours["curve"], 0.95), qps_at(theirs["curve"], 0.95)
    if qa and qb:
        print(f"QPS at recall@10 0.95: kelvara {qa:.0f}  hnswlib {qb:.0f}  ratio {qa / qb:.2f} (target >= 1.3)")
    else:
        print("QPS at recall@10 0.95: a curve does not reach 0.95")


if __name__ == "__main__":
    main()
