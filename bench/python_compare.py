#!/usr/bin/env python3
"""The Python module against hnswlib's Python binding, through each one's
Python API in the same run: batch insert, single-query search (the per-call
cost a Python program pays, conversions included) and batch search, with
recall@10 against exact neighbours. Runs alternate between the two libraries.

  python3 bench/python_compare.py --data build/bench-data/synth100k --n 100000

PREFIX.base.npy / .query.npy / .gt.npy come from shared/bench/make_dataset.py
(made on first use).
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

from common import recall_at_10

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ensure_data(prefix, n, d, q):
    if os.path.exists(prefix + ".gt.npy"):
        return
    os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
    script = os.path.join(ROOT, "..", "shared", "bench", "make_dataset.py")
    subprocess.run([sys.executable, script, "--n", str(n), "--d", str(d), "--q", str(q),
                    "--out", prefix], check=True)


def exact_top10(base, queries, block=100):
    """Ids of the 10 nearest base rows per query (squared L2 in float64)."""
    b64 = base.astype(np.float64)
    sq = (b64 ** 2).sum(1)
    gt = np.empty((len(queries), 10), dtype=np.int64)
    for i in range(0, len(queries), block):
        d = sq[None, :] - 2.0 * queries[i:i + block].astype(np.float64) @ b64.T
        part = np.argpartition(d, 9, axis=1)[:, :10]
        order = np.take_along_axis(d, part, 1).argsort(1)
        gt[i:i + block] = np.take_along_axis(part, order, 1)
    return gt


class Kelvara:
    name = "kelvara"

    def build(self, base, m, efc):
        import kelvara
        self.db = kelvara.open(":memory:", dimensions=base.shape[1], m=m, ef_construction=efc)
        ids = [str(i) for i in range(len(base))]
        t0 = time.perf_counter()
        self.db.set(ids=ids, vectors=base)
        return time.perf_counter() - t0

    def single(self, queries, ef):
        out = []
        search = self.db.search
        t0 = time.perf_counter()
        for q in queries:
            out.append([int(h["id"]) for h in search(q, 10, ef=ef)])
        return time.perf_counter() - t0, out

    def batch(self, queries, ef):
        t0 = time.perf_counter()
        res = self.db.search_batch(queries, 10, ef=ef)
        dt = time.perf_counter() - t0
        return dt, [[int(h["id"]) for h in r] for r in res]


class Hnswlib:
    name = "hnswlib"

    def build(self, base, m, efc):
        import hnswlib
        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), M=m, ef_construction=efc, random_seed=42)
        t0 = time.perf_counter()
        self.index.add_items(base, np.arange(len(base)))
        return time.perf_counter() - t0

    def single(self, queries, ef):
        self.index.set_ef(ef)
        out = []
        knn = self.index.knn_query
        t0 = time.perf_counter()
        for q in queries:
            labels, _ = knn(q, k=10, num_threads=1)
            out.append(labels[0].tolist())
        return time.perf_counter() - t0, out

    def batch(self, queries, ef):
        self.index.set_ef(ef)
        t0 = time.perf_counter()
        labels, _ = self.index.knn_query(queries, k=10)
        return time.perf_counter() - t0, labels.tolist()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data", "synth100k"))
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--q", type=int, default=1000)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--efc", type=int, default=200)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()

    ensure_data(args.data, args.n, args.d, args.q)
    full = np.load(args.data + ".base.npy", mmap_mode="r")
    base = np.ascontiguousarray(full[: args.n])
    queries = np.load(args.data + ".query.npy")
    if args.n < len(full):
        gt = exact_top10(base, queries).tolist()  # the file's truth is over all rows
    else:
        gt = np.load(args.data + ".gt.npy")[:, :10].tolist()
    print(f"{len(base)} x {base.shape[1]} vectors, {len(queries)} queries; load {os.getloadavg()}")

    libs = [Kelvara(), Hnswlib()]
    build = {lib.name: lib.build(base, args.m, args.efc) for lib in libs}
    print(f"{'build (s)':<26}" + "".join(f"{lib.name:>12}" for lib in libs) + f"{'ratio':>8}")
    print(f"{'  batch insert':<26}" + "".join(f"{build[l.name]:>12.2f}" for l in libs)
          + f"{build['kelvara'] / build['hnswlib']:>8.2f}")

    print(f"{'search (QPS, recall@10)':<26}" + "".join(f"{lib.name:>20}" for lib in libs) + f"{'ratio':>8}")
    for mode in ("single", "batch"):
        for ef in (16, 64, 128):
            best = {lib.name: None for lib in libs}
            found = {}
            for _ in range(args.reps):
                for lib in libs:  # alternating, best of the repetitions
                    dt, res = getattr(lib, mode)(queries, ef)
                    if best[lib.name] is None or dt < best[lib.name]:
                        best[lib.name] = dt
                    found[lib.name] = res
            cells = ""
            for lib in libs:
                qps = len(queries) / best[lib.name]
                cells += f"{qps:>12.0f} {recall_at_10(found[lib.name], gt):>7.3f}"
            ratio = best["hnswlib"] / best["kelvara"]
            print(f"{f'  {mode} ef={ef}':<26}{cells}{ratio:>8.2f}")
    timing = libs[0].db._debug_search_timing(queries[0], 10, 2000)
    print("kelvara per-call breakdown (us): " +
          ", ".join(f"{k}={v:.2f}" for k, v in timing.items() if k != "n_iterations"))


if __name__ == "__main__":
    main()
