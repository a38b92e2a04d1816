#!/usr/bin/env python3
"""The graph through the Python module against hnswlib's Python binding, at
the size a user loads (1,000,000 x 128 by default), in rounds that alternate
the two engines. Each engine runs each section in its own process, so peak
resident sizes are its own. Sections (--sections, all by default):

  load     one call with every record (kelvara: set(ids=, vectors=) in
           memory, the parallel build; hnswlib: add_items on all processors):
           seconds and peak resident size; then an ef sweep, one query per
           call on one thread (search() / knn_query(num_threads=1)) and the
           whole query set as one batch on all processors (search_batch() /
           knn_query): recall@10 per ef, QPS at recall 0.95 and 0.99
           interpolated on the sweep, recall at ef 512.
  batches  the same records in batches of --batch (10,000) into one database
           or index, nothing flushed: seconds.
  single   --writes single records written into a database holding every
           record (kelvara: persistent, each set() synced by its log;
           hnswlib: add_items of one item plus one fsync of a log file it
           appends the item to): records/s, median and slowest write.

Every round prints the machine load; the last lines give the median ratios.

  python3 bench/python_compare.py --data /work/data/synth1m [--metric l2] [--rounds 3]
  python3 bench/python_compare.py --data /work/data/glosses384 --metric cosine

PREFIX.base.npy and PREFIX.query.npy are float32; PREFIX.gt.npy (int32, the
true neighbours of each query, nearest first) is used when present and
computed exactly (NumPy, float64) otherwise, cached under the work directory.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import exact_top10, qps_at_recall, recall_at_10  # noqa: E402

EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
M, EFC = 16, 200


def load_set(prefix, n):
    base = np.load(prefix + ".base.npy", mmap_mode="r")
    n = n or len(base)
    return np.ascontiguousarray(base[:n], dtype=np.float32), np.load(prefix + ".query.npy").astype(np.float32)


def truth_for(args, base, queries, work):
    path = args.data + ".gt.npy"
    if os.path.exists(path) and (not args.n or args.n >= len(np.load(args.data + ".base.npy", mmap_mode="r"))):
        return np.load(path)[:, :10]
    cache = os.path.join(work, f"{os.path.basename(args.data)}.n{len(base)}.{args.metric}.gt10.npy")
    if not os.path.exists(cache):
        np.save(cache, exact_top10(base, queries, args.metric))
    return np.load(cache)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


# ---- engines: each method runs inside a worker process -----------------------

class Kelvara:
    name = "kelvara"

    def __init__(self, dim, metric, path=":memory:"):
        import kelvara
        self.db = kelvara.open(path, dimensions=dim, m=M, ef_construction=EFC, metric=metric)

    def add(self, rows, first):
        self.db.set(ids=[str(i) for i in range(first, first + len(rows))], vectors=rows)

    def add_one(self, row, i):
        self.db.set(str(i), row)

    def single(self, queries, ef):
        search = self.db.search
        return [[int(h["id"]) for h in search(q, 10, ef=ef)] for q in queries]

    def batch(self, queries, ef):
        return [[int(h["id"]) for h in r] for r in self.db.search_batch(queries, 10, ef=ef)]


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim, metric, capacity, log=None):
        import hnswlib
        self.index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=dim)
        self.index.init_index(max_elements=capacity, M=M, ef_construction=EFC, random_seed=42)
        self.threads = len(os.sched_getaffinity(0))
        self.log = open(log, "ab") if log else None

    def add(self, rows, first):
        self.index.add_items(rows, np.arange(first, first + len(rows)), num_threads=self.threads)

    def add_one(self, row, i):
        self.index.add_items(row[None, :], np.array([i]), num_threads=1)
        self.log.write(row.tobytes())
        self.log.flush()
        os.fsync(self.log.fileno())

    def single(self, queries, ef):
        self.index.set_ef(max(ef, 10))
        knn = self.index.knn_query
        return [knn(q, k=10, num_threads=1)[0][0].tolist() for q in queries]

    def batch(self, queries, ef):
        self.index.set_ef(max(ef, 10))
        return self.index.knn_query(queries, k=10, num_threads=self.threads)[0].tolist()


def make(engine, dim, metric, capacity, path=None, log=None):
    if engine == "kelvara":
        return Kelvara(dim, metric, path or ":memory:")
    return Hnswlib(dim, metric, capacity, log)


def worker(args):
    base, queries = load_set(args.data, args.n)
    gt = np.load(args.gt).tolist()
    dim = base.shape[1]
    out = {}
    if args.section == "load":
        eng = make(args.engine, dim, args.metric, len(base))
        out["seconds"], _ = timed(lambda: eng.add(base, 0))
        out["peak_mib"] = peak_mib()
        for mode in ("single", "batch"):
            curve = []
            for ef in EFS:
                qs = queries[: args.single_queries] if mode == "single" else queries
                best, found = None, None
                for _ in range(args.reps):
                    dt, res = timed(lambda: getattr(eng, mode)(qs, ef))
                    if best is None or dt < best:
                        best, found = dt, res
                curve.append({"ef": ef, "qps": len(qs) / best, "recall": recall_at_10(found, gt[: len(qs)])})
            out[mode] = curve
    elif args.section == "batches":
        eng = make(args.engine, dim, args.metric, len(base))
        t0 = time.perf_counter()
        for first in range(0, len(base), args.batch):
            eng.add(base[first:first + args.batch], first)
        out["seconds"] = time.perf_counter() - t0
        out["peak_mib"] = peak_mib()
    elif args.section == "single":
        work = tempfile.mkdtemp(prefix="kelvara-single-", dir=args.work)
        try:
            eng = make(args.engine, dim, args.metric, len(base) + args.writes,
                       path=os.path.join(work, "db"), log=os.path.join(work, "log"))
            eng.add(base, 0)
            rng = np.random.default_rng(7)
            extra = (base[rng.integers(0, len(base), args.writes)] +
                     rng.normal(0, 0.01, (args.writes, dim))).astype(np.float32)
            times = []
            for i, row in enumerate(extra):
                t0 = time.perf_counter()
                eng.add_one(row, len(base) + i)
                times.append(time.perf_counter() - t0)
            out["seconds"] = sum(times)
            out["median_ms"] = 1000 * statistics.median(times)
            out["max_ms"] = 1000 * max(times)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(out))


def run_worker(args, engine, section, gt_path):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--engine", engine, "--section", section,
           "--gt", gt_path, "--data", args.data, "--metric", args.metric, "--n", str(args.n),
           "--batch", str(args.batch), "--writes", str(args.writes), "--reps", str(args.reps),
           "--single-queries", str(args.single_queries), "--work", args.work]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default="/work/data/synth1m")
    ap.add_argument("--metric", default="l2", choices=["l2", "cosine"])
    ap.add_argument("--n", type=int, default=0, help="first N base vectors (0: all)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sections", default="load,batches,single")
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--writes", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=2, help="timed passes per ef; the fastest counts")
    ap.add_argument("--single-queries", type=int, default=1000)
    ap.add_argument("--work", default=tempfile.gettempdir())
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--engine", help=argparse.SUPPRESS)
    ap.add_argument("--section", help=argparse.SUPPRESS)
    ap.add_argument("--gt", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return

    base, queries = load_set(args.data, args.n)
    gt_path = os.path.join(args.work, f"python_compare.{os.getpid()}.gt.npy")
    np.save(gt_path, np.ascontiguousarray(truth_for(args, base, queries, args.work)[:, :10], dtype=np.int64))
    n, dim = base.shape
    del base
    print(f"{n} x {dim} {args.metric}, {len(queries)} queries, M {M}, ef_construction {EFC}, "
          f"{len(os.sched_getaffinity(0))} processors; {args.rounds} rounds alternating kelvara / hnswlib; "
          f"load {load()}", flush=True)
    engines = ["kelvara", "hnswlib"]
    ratios = {}

    def note(key, value):
        ratios.setdefault(key, []).append(value)

    try:
        for r in range(args.rounds):
            order = engines if r % 2 == 0 else engines[::-1]
            for section in args.sections.split(","):
                res = {}
                for e in order:
                    before = load()
                    res[e] = run_worker(args, e, section, gt_path)
                    res[e]["load"] = f"{before}->{load()}"
                k, h = res["kelvara"], res["hnswlib"]
                loads = ", ".join(f"{e} {res[e]['load']}" for e in order)
                print(f"round {r + 1}, {section} (load {loads})")
                if section == "load":
                    print(f"  one call with all records: kelvara {k['seconds']:.1f} s, hnswlib {h['seconds']:.1f} s, "
                          f"time ratio {k['seconds'] / h['seconds']:.2f} (target <= 0.8); peak MiB kelvara "
                          f"{k['peak_mib']:.0f}, hnswlib {h['peak_mib']:.0f}, ratio {k['peak_mib'] / h['peak_mib']:.2f}")
                    note("load time", k["seconds"] / h["seconds"])
                    note("load peak memory", k["peak_mib"] / h["peak_mib"])
                    for mode in ("single", "batch"):
                        print(f"  {mode}: ef | kelvara recall QPS | hnswlib recall QPS")
                        for a, b in zip(k[mode], h[mode]):
                            print(f"    {a['ef']:>4} | {a['recall']:.4f} {a['qps']:>9.0f} | "
                                  f"{b['recall']:.4f} {b['qps']:>9.0f}")
                        for target in (0.95, 0.99):
                            (qa, ma), (qb, mb) = qps_at_recall(k[mode], target), qps_at_recall(h[mode], target)
                            if qa and qb:
                                print(f"  {mode} QPS at recall {target}: kelvara {ma}{qa:.0f}, hnswlib {mb}{qb:.0f}, "
                                      f"ratio {qa / qb:.2f}{' (a bound: a curve starts above the target)' if ma or mb else ''}")
                                note(f"{mode} QPS at {target}", qa / qb)
                            else:
                                print(f"  {mode} QPS at recall {target}: not reached by "
                                      f"{'kelvara' if not qa else 'hnswlib'}")
                        print(f"  {mode} recall at ef 512: kelvara {k[mode][-1]['recall']:.4f}, "
                              f"hnswlib {h[mode][-1]['recall']:.4f}")
                elif section == "batches":
                    print(f"  batches of {args.batch}: kelvara {k['seconds']:.1f} s ({n / k['seconds']:.0f}/s), "
                          f"hnswlib {h['seconds']:.1f} s ({n / h['seconds']:.0f}/s), "
                          f"speed ratio {h['seconds'] / k['seconds']:.2f} (target >= 1.0)")
                    note("batches speed", h["seconds"] / k["seconds"])
                elif section == "single":
                    print(f"  {args.writes} single writes into {n}: kelvara {args.writes / k['seconds']:.0f}/s "
                          f"(median {k['median_ms']:.2f} ms, slowest {k['max_ms']:.1f} ms), hnswlib + fsync "
                          f"{args.writes / h['seconds']:.0f}/s (median {h['median_ms']:.2f} ms, slowest "
                          f"{h['max_ms']:.1f} ms), speed ratio {h['seconds'] / k['seconds']:.2f} (target >= 1.0)")
                    note("single writes speed", h["seconds"] / k["seconds"])
                sys.stdout.flush()
        print("median kelvara / hnswlib over the rounds:")
        for key, values in ratios.items():
            print(f"  {key}: {statistics.median(values):.2f} ({', '.join(f'{v:.2f}' for v in values)})")
    finally:
        os.remove(gt_path)


if __name__ == "__main__":
    main()
