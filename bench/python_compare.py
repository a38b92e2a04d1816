#!/usr/bin/env python3
"""The graph through the Python module against hnswlib's Python binding (and,
in the load section, faiss IndexHNSWFlat and usearch, whichever are
installed), at the size a user loads (1,000,000 x 128 by default), in rounds
that alternate the engines. Each engine runs each section in its own process,
so peak resident sizes are its own. Sections (--sections, all by default):

  load     one call with every record (kelvara: set(ids=, vectors=) in
           memory, the parallel build; the peers: their add on all processors):
           seconds and peak resident size; then an ef sweep, one query per
           call on one thread (search() / knn_query(num_threads=1)) and the
           whole query set as one batch on all processors (search_batch() /
           knn_query): recall@10 per ef, QPS at recall 0.95 and 0.99
           interpolated on the sweep, QPS and recall at ef 10 and ef 512.
           A timed search ends with the ids each engine names its records by
           (kelvara's string ids, the peers' integer labels); reading them as
           integers for the recall is not timed.
  batches  the same records in batches of --batch (10,000) into one database
           or index, nothing flushed: seconds.
  single   --writes single records written into a database holding every
           record (kelvara: persistent, each set() synced by its log;
           hnswlib: add_items of one item plus one fsync of a log file it
           appends the item to): records/s, median and slowest write.

Every round prints the machine load; the last lines give the median ratios.

  python3 bench/python_compare.py [--data bench/data/synth1m] [--metric l2] [--rounds 3]
  python3 bench/python_compare.py --data bench/data/glosses384 --metric cosine
  python3 bench/python_compare.py --quick                 # 100k x 128, one round

PREFIX.base.npy and PREFIX.query.npy are float32; PREFIX.gt.npy (int32, the
true neighbours of each query, nearest first) is used when present and
computed exactly (NumPy, float64) otherwise, cached beside the data.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (M, EFC, PEERS, HnswlibIndex, alternating, ensure_data, installed_peers,  # noqa: E402
                    kelvara_origin, load_set, loadavg, near_rows, peak_rss_mib, pin, qps_at_recall, recall_at_10, run_json,
                    timed, truth10, versions)

EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]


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
        return [[h["id"] for h in search(q, 10, ef=ef)] for q in queries]

    def batch(self, queries, ef):
        return [[h["id"] for h in r] for r in self.db.search_batch(queries, 10, ef=ef)]


class LoggedHnswlib(HnswlibIndex):
    """hnswlib whose single writes append the vector to a log file and sync it."""

    def __init__(self, dim, capacity, metric, log):
        super().__init__(dim, capacity, metric)
        self.log = open(log, "ab")

    def add_one(self, row, i):
        self.add_synced(row, i, self.log)


def make(engine, dim, metric, capacity, path=None, log=None):
    if engine == "kelvara":
        return Kelvara(dim, metric, path or ":memory:")
    if log:
        return LoggedHnswlib(dim, capacity, metric, log)
    return PEERS[engine](dim, capacity, metric)


def worker(args):
    base, queries = load_set(args.data, args.n)
    gt = np.load(args.gt).tolist()
    queries = queries[: len(gt)]
    dim = base.shape[1]
    out = {}
    if args.section == "load":
        eng = make(args.engine, dim, args.metric, len(base))
        out["seconds"], _ = timed(eng.add, base, 0)
        out["peak_mib"] = peak_rss_mib()
        for mode in ("single", "batch"):
            curve = []
            for ef in EFS:
                qs = queries[: args.single_queries] if mode == "single" else queries
                best, found = None, None
                for _ in range(args.reps):
                    dt, res = timed(getattr(eng, mode), qs, ef)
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
        out["peak_mib"] = peak_rss_mib()
    elif args.section == "single":
        work = tempfile.mkdtemp(prefix="kelvara-single-", dir=args.work)
        try:
            eng = make(args.engine, dim, args.metric, len(base) + args.writes,
                       path=os.path.join(work, "db"), log=os.path.join(work, "log"))
            eng.add(base, 0)
            extra = near_rows(base, args.writes, 7)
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
    return run_json(cmd)


# Targets of the load section, kelvara against hnswlib: (figure, kind, bound).
TARGETS = {"single QPS": ">= 1.2", "batch QPS": ">= 1.2", "load time": "<= 1.0", "load peak memory": "<= 1.3"}


def met(key, value):
    bound = TARGETS.get(key)
    if bound is None:
        return ""
    op, limit = bound.split()
    ok = value >= float(limit) if op == ">=" else value <= float(limit)
    return f" (target {bound}x against hnswlib{'' if ok else ', MISSED'})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="100k x 128, 1 round, fewer passes")
    ap.add_argument("--data", help="PREFIX (default bench/data/synth1m; quick synth100k)")
    ap.add_argument("--metric", default="l2", choices=["l2", "cosine"])
    ap.add_argument("--n", type=int, default=0, help="first N base vectors (0: all)")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rounds", type=int, help="default 3 (quick 1)")
    ap.add_argument("--sections", default="load,batches,single")
    ap.add_argument("--peers", default="hnswlib,faiss,usearch",
                    help="peers of the load section (batches and single: hnswlib)")
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--writes", type=int, default=1000)
    ap.add_argument("--reps", type=int, help="timed passes per ef; the fastest counts (default 2, quick 1)")
    ap.add_argument("--single-queries", type=int, default=1000)
    ap.add_argument("--work", default=tempfile.gettempdir())
    ap.add_argument("--pin", default="")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--engine", help=argparse.SUPPRESS)
    ap.add_argument("--section", help=argparse.SUPPRESS)
    ap.add_argument("--gt", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    pin(args.pin)
    quick = args.quick
    args.data = args.data or os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                                          "synth100k" if quick else "synth1m")
    args.rounds = args.rounds or (1 if quick else 3)
    args.reps = args.reps or (1 if quick else 2)
    if quick:
        args.writes = min(args.writes, 300)
        args.queries = min(args.queries, 500)
        args.single_queries = min(args.single_queries, 500)
    ensure_data(args.data, args.n or (100_000 if quick else 1_000_000))

    base, queries = load_set(args.data, args.n, args.queries)
    gt_path = os.path.join(args.work, f"python_compare.{os.getpid()}.gt.npy")
    np.save(gt_path, truth10(args.data, base, queries, args.metric))
    args.n = n = len(base)
    dim = base.shape[1]
    del base
    peers = installed_peers([p for p in args.peers.split(",") if p])
    print(f"{n:,} x {dim} {args.metric}, {len(queries)} queries, M {M}, ef_construction {EFC}, "
          f"{len(os.sched_getaffinity(0))} processors; {args.rounds} round(s) alternating; {kelvara_origin()}; "
          f"{versions(peers)}; load {loadavg()}", flush=True)
    ratios = {}

    def note(key, value):
        ratios.setdefault(key, []).append(value)

    try:
        for r in range(args.rounds):
            for section in args.sections.split(","):
                engines = ["kelvara"] + (peers if section == "load" else ["hnswlib"])
                res = {}
                for e in alternating(engines, r):
                    before = loadavg().split()[0]
                    try:
                        res[e] = run_worker(args, e, section, gt_path)
                    except Exception as err:  # one engine failing leaves the others' figures
                        print(f"  {e} {section} failed: {err}", flush=True)
                        continue
                    res[e]["load"] = f"{before}->{loadavg().split()[0]}"
                if "kelvara" not in res:
                    continue
                k = res["kelvara"]
                others = [e for e in engines[1:] if e in res]
                loads = ", ".join(f"{e} {res[e]['load']}" for e in res)
                print(f"round {r + 1}, {section} (load {loads})")
                if section == "load":
                    print("  one call with all records: " + ", ".join(
                        f"{e} {res[e]['seconds']:.1f} s, peak {res[e]['peak_mib']:.0f} MiB" for e in res))
                    for e in others:
                        h = res[e]
                        note(f"load time / {e}", k["seconds"] / h["seconds"])
                        note(f"load peak memory / {e}", k["peak_mib"] / h["peak_mib"])
                        print(f"    kelvara / {e}: time {k['seconds'] / h['seconds']:.2f}"
                              f"{met('load time', k['seconds'] / h['seconds']) if e == 'hnswlib' else ''}, "
                              f"peak {k['peak_mib'] / h['peak_mib']:.2f}"
                              f"{met('load peak memory', k['peak_mib'] / h['peak_mib']) if e == 'hnswlib' else ''}")
                    for mode in ("single", "batch"):
                        print(f"  {mode}: ef | " + " | ".join(f"{e} recall QPS" for e in ["kelvara"] + others))
                        for i, ef in enumerate(EFS):
                            print(f"    {ef:>4} | " + " | ".join(
                                f"{res[e][mode][i]['recall']:.4f} {res[e][mode][i]['qps']:>9.0f}"
                                for e in ["kelvara"] + others))
                        for e in others:
                            h = res[e]
                            for target in (0.95, 0.99):
                                (qa, ma), (qb, mb) = qps_at_recall(k[mode], target), qps_at_recall(h[mode], target)
                                if qa and qb:
                                    mark = " (a bound: a curve starts above the target)" if ma or mb else ""
                                    key = f"{mode} QPS at {target} / {e}"
                                    print(f"  {mode} QPS at recall {target}: kelvara {ma}{qa:.0f}, {e} {mb}{qb:.0f}, "
                                          f"ratio {qa / qb:.2f}{mark}"
                                          f"{met(mode + ' QPS', qa / qb) if e == 'hnswlib' else ''}")
                                    note(key, qa / qb)
                                else:
                                    print(f"  {mode} QPS at recall {target}: not reached by "
                                          f"{'kelvara' if not qa else e}")
                            for i in (0, len(EFS) - 1):
                                a_, b_ = k[mode][i], h[mode][i]
                                note(f"{mode} QPS at ef {EFS[i]} / {e}", a_["qps"] / b_["qps"])
                                print(f"  {mode} at ef {EFS[i]}: kelvara {a_['qps']:.0f} QPS (recall "
                                      f"{a_['recall']:.4f}), {e} {b_['qps']:.0f} (recall {b_['recall']:.4f}), "
                                      f"ratio {a_['qps'] / b_['qps']:.2f}")
                elif section == "batches" and others:
                    h = res["hnswlib"]
                    print(f"  batches of {args.batch}: kelvara {k['seconds']:.1f} s ({n / k['seconds']:.0f}/s), "
                          f"hnswlib {h['seconds']:.1f} s ({n / h['seconds']:.0f}/s), "
                          f"speed ratio {h['seconds'] / k['seconds']:.2f} (target >= 1.0)")
                    note("batches speed / hnswlib", h["seconds"] / k["seconds"])
                elif section == "single" and others:
                    h = res["hnswlib"]
                    print(f"  {args.writes} single writes into {n}: kelvara {args.writes / k['seconds']:.0f}/s "
                          f"(median {k['median_ms']:.2f} ms, slowest {k['max_ms']:.1f} ms), hnswlib + fsync "
                          f"{args.writes / h['seconds']:.0f}/s (median {h['median_ms']:.2f} ms, slowest "
                          f"{h['max_ms']:.1f} ms), speed ratio {h['seconds'] / k['seconds']:.2f} (target >= 1.0)")
                    note("single writes speed / hnswlib", h["seconds"] / k["seconds"])
                sys.stdout.flush()
        print(f"median kelvara / peer over the rounds (load {loadavg()}):")
        for key, values in ratios.items():
            print(f"  {key}: {statistics.median(values):.2f} ({', '.join(f'{v:.2f}' for v in values)})")
    finally:
        os.remove(gt_path)


if __name__ == "__main__":
    main()
