#!/usr/bin/env python3
"""Parallel HNSW build benchmark: kelvara's parallel builder against hnswlib's
multi-threaded add_items, on the same files, in strictly alternating runs
(kelvara, hnswlib, kelvara, hnswlib, ...), so that every ratio compares two
runs taken back to back under the same machine load.

Both build with M 16, ef_construction 200 on all processors of this process
(its affinity mask), each build in its own process so that its peak resident
size (VmHWM) is its own. Both then answer the queries for each ef with 8
search threads and with 1 (kelvara: threads calling search; hnswlib: batch
knn_query with num_threads). Per round: build times and their ratio, peak
resident sizes, and the QPS ratio at recall@10 = 0.95 (interpolated on each
curve); then the median of the per-round ratios.

With --n below the set size the ground truth of the first N vectors is
computed exactly (numpy) and cached beside the data.

  python3 bench/parallel_build_compare.py [--data PREFIX] [--n N] [--rounds 2]
      [--binary build/release/bench/bench_parallel_build]
"""
import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ROOT, cores, loadavg, peak_rss_mib, qps_at, recall_at_10, run_json  # noqa: E402
EFS = [10, 16, 32, 64, 128, 256, 512]
THREADS = [8, 1]
# Passes over the query set per timed search (both engines), so that a
# timing spans well over thread start-up.
REPEAT = 10


def subset_truth(prefix, n, cache_dir):
    """The 100 nearest of each query among the first n base vectors (L2)."""
    path = os.path.join(cache_dir, f"{os.path.basename(prefix)}.gt{n}.npy")
    if os.path.exists(path):
        return path
    base = np.load(prefix + ".base.npy", mmap_mode="r")[:n].astype(np.float32)
    queries = np.load(prefix + ".query.npy").astype(np.float32)
    norms = (base.astype(np.float64) ** 2).sum(1)
    rows = []
    for q in queries:
        d = norms - 2.0 * (base @ q).astype(np.float64)
        top = np.argpartition(d, 100)[:100]
        rows.append(top[np.argsort(d[top], kind="stable")])
    np.save(path, np.asarray(rows, dtype=np.int32))
    return path


def hnswlib_worker(args):
    """Runs in its own process: build, search, print one JSON line."""
    import hnswlib
    base = np.load(args.data + ".base.npy")
    if args.n:
        base = base[: args.n]
    queries = np.load(args.data + ".query.npy")
    gt = np.load(args.gt)
    threads = cores()
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=args.m, ef_construction=args.ef_construction, random_seed=42)
    t0 = time.perf_counter()
    index.add_items(base, np.arange(len(base)), num_threads=threads)
    build = time.perf_counter() - t0
    rss = peak_rss_mib() * 1024
    curves = {}
    for t in THREADS:
        curve = []
        for ef in EFS:
            index.set_ef(max(ef, 10))
            t0 = time.perf_counter()
            for _ in range(REPEAT):
                found, _ = index.knn_query(queries, k=10, num_threads=t)
            elapsed = time.perf_counter() - t0
            curve.append({"ef": ef, "recall": recall_at_10(found, gt), "qps": REPEAT * len(queries) / elapsed})
        curves[str(t)] = curve
    print(json.dumps({"build_seconds": build, "peak_rss_kib": rss, "threads": threads, "curves": curves}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth1m"))
    ap.add_argument("--n", type=int, default=0, help="use the first N base vectors (0: all)")
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--gt", default="", help=argparse.SUPPRESS)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "bench", "bench_parallel_build"))
    ap.add_argument("--hnswlib-worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.hnswlib_worker:
        hnswlib_worker(args)
        return

    rows = np.load(args.data + ".base.npy", mmap_mode="r").shape[0]
    gt = args.data + ".gt.npy"
    if args.n and args.n < rows:
        gt = subset_truth(args.data, args.n, os.path.dirname(os.path.abspath(args.data)))
    common = ["--data", args.data, "--m", str(args.m), "--ef-construction", str(args.ef_construction), "--gt", gt]
    if args.n:
        common += ["--n", str(args.n)]

    build_ratios, qps_ratios = [], {t: {} for t in THREADS}
    for r in range(args.rounds):
        ours = run_json([args.binary] + common + ["--repeat", str(REPEAT), "--ef", ",".join(map(str, EFS)),
                                                  "--search-threads", ",".join(map(str, THREADS))])
        theirs = run_json([sys.executable, os.path.abspath(__file__), "--hnswlib-worker"] + common)
        load = loadavg()
        ratio = ours["build_seconds"] / theirs["build_seconds"]
        build_ratios.append(ratio)
        print(f"round {r + 1} (load {load}): build threads {ours['threads']}/{theirs['threads']}")
        print(f"  build seconds: kelvara {ours['build_seconds']:.2f}  hnswlib {theirs['build_seconds']:.2f}  "
              f"ratio {ratio:.3f} (target <= 0.8)")
        print(f"  peak RSS MiB:  kelvara {ours['peak_rss_kib'] / 1024:.0f}  "
              f"hnswlib {theirs['peak_rss_kib'] / 1024:.0f}  "
              f"ratio {ours['peak_rss_kib'] / theirs['peak_rss_kib']:.2f} (target <= 1.3)")
        for t in THREADS:
            a_curve, b_curve = ours["curves"][str(t)], theirs["curves"][str(t)]
            print(f"  {t} search thread(s)")
            print(f"  {'ef':>5} | {'kelvara recall':>14} {'QPS':>9} | {'hnswlib recall':>14} {'QPS':>9}")
            for a, b in zip(a_curve, b_curve):
                print(f"  {a['ef']:>5} | {a['recall']:>14.4f} {a['qps']:>9.0f} | "
                      f"{b['recall']:>14.4f} {b['qps']:>9.0f}")
            for target in (0.95, 0.99):
                qa, qb = qps_at(a_curve, target), qps_at(b_curve, target)
                if qa and qb:
                    qps_ratios[t].setdefault(target, []).append(qa / qb)
                    print(f"  QPS at recall@10 {target}: kelvara {qa:.0f}  hnswlib {qb:.0f}  ratio {qa / qb:.2f}")
                else:
                    print(f"  QPS at recall@10 {target}: a curve does not reach it")
        sys.stdout.flush()
    print(f"median build ratio {statistics.median(build_ratios):.3f} over {args.rounds} rounds")
    for t in THREADS:
        for target, values in qps_ratios[t].items():
            print(f"median QPS ratio at {target}, {t} thread(s): {statistics.median(values):.2f}")


if __name__ == "__main__":
    main()
