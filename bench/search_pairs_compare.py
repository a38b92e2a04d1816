#!/usr/bin/env python3
"""One-thread and batch search beside hnswlib on one built graph each, in many
strictly alternating pairs: each engine is built once (or reopened from
--cache), its ef for each target recall is found on a sweep, and then every
pair runs kelvara's pass and hnswlib's pass back to back (the order flips each
pair) over the same queries. Wall time and this thread's CPU time are taken
per pass, so a busy machine shows as wall time above CPU time; the ratios are
medians over the pairs. The machine's load is printed before and after. A
pass ends with the ids each engine names its records by (kelvara's string
ids, hnswlib's integer labels).

  python3 bench/search_pairs_compare.py --data bench/data/glosses384 --metric cosine \\
      [--pairs 15] [--recalls 0.95,0.99] [--cache /tmp/pairs-cache] [--pin 6,7]

--cache keeps both built graphs (a kelvara database and an hnswlib index file)
keyed by the data set, so before/after runs of one change search the same
graphs; kelvara's graph is built by set() on all pinned processors.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (M, EFC, HnswlibIndex, cores, kelvara_origin, load_set, loadavg, pin,  # noqa: E402
                    recall_at_10, truth10, versions)

EFS = [10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 256]


def kelvara_db(path, base, metric):
    """The database at PATH, built from BASE when it holds no records (a
    database is files beside PATH: writing every record into one that holds
    them would update each record, not build the graph again)."""
    import kelvara
    db = kelvara.open(path, dimensions=base.shape[1], m=M, ef_construction=EFC, metric=metric)
    if db.count() == 0:
        t0 = time.perf_counter()
        db.set(ids=[str(i) for i in range(len(base))], vectors=base)
        db.flush()
        print(f"kelvara built in {time.perf_counter() - t0:.1f} s", flush=True)
    elif db.count() != len(base):
        sys.exit(f"{path} holds {db.count()} records, not {len(base)}: remove it")
    return db


def hnswlib_index(path, base, metric):
    import hnswlib
    if path and os.path.exists(path):
        index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=base.shape[1])
        index.load_index(path, max_elements=len(base))
        return index
    h = HnswlibIndex(base.shape[1], len(base), metric)
    t0 = time.perf_counter()
    h.add(base, 0)
    print(f"hnswlib built in {time.perf_counter() - t0:.1f} s", flush=True)
    if path:
        h.save(path)
    return h.index


class Engine:
    def __init__(self, name, single, batch):
        self.name, self.single, self.batch = name, single, batch


def engines(db, index):
    search = db.search

    def k_single(qs, ef):
        return [[h["id"] for h in search(q, 10, ef=ef)] for q in qs]

    def k_batch(qs, ef):
        return [[h["id"] for h in r] for r in db.search_batch(qs, 10, ef=ef)]

    knn = index.knn_query

    def h_single(qs, ef):
        index.set_ef(max(ef, 10))
        return [knn(q, k=10, num_threads=1)[0][0].tolist() for q in qs]

    def h_batch(qs, ef):
        index.set_ef(max(ef, 10))
        return knn(qs, k=10, num_threads=cores())[0].tolist()

    return [Engine("kelvara", k_single, k_batch), Engine("hnswlib", h_single, h_batch)]


def timed_pass(fn, qs, ef):
    """(wall seconds, CPU seconds of this process, results)."""
    c0, t0 = time.process_time(), time.perf_counter()
    res = fn(qs, ef)
    return time.perf_counter() - t0, time.process_time() - c0, res


def ef_for(engine, mode, qs, gt, target):
    """The smallest ef of the sweep whose recall reaches TARGET (and that recall)."""
    for ef in EFS:
        _, _, res = timed_pass(getattr(engine, mode), qs, ef)
        r = recall_at_10(res, gt)
        if r >= target:
            return ef, r
    return EFS[-1], r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "glosses384"))
    ap.add_argument("--metric", default="cosine")
    ap.add_argument("--pairs", type=int, default=15)
    ap.add_argument("--recalls", default="0.95,0.99")
    ap.add_argument("--modes", default="single,batch")
    ap.add_argument("--cache", default="", help="directory keeping both built graphs between runs")
    ap.add_argument("--pin", default="")
    a = ap.parse_args()
    pin(a.pin)
    base, queries = load_set(a.data)
    gt = truth10(a.data, base, queries, a.metric).tolist()
    print(f"{kelvara_origin()}; {versions(['hnswlib'])}; {len(base)} x {base.shape[1]} {a.metric}, "
          f"{len(queries)} queries, {cores()} processors; load {loadavg()}", flush=True)
    tag = f"{os.path.basename(a.data)}.n{len(base)}.{a.metric}.m{M}.efc{EFC}"
    if a.cache:
        os.makedirs(a.cache, exist_ok=True)
        kpath, hpath = os.path.join(a.cache, tag + ".kelvara"), os.path.join(a.cache, tag + ".hnswlib")
    else:
        import tempfile
        kpath, hpath = os.path.join(tempfile.mkdtemp(prefix="pairs-"), "db"), ""
    db = kelvara_db(kpath, base, a.metric)
    index = hnswlib_index(hpath, base, a.metric)
    kel, hns = engines(db, index)
    for mode in a.modes.split(","):
        for target in (float(x) for x in a.recalls.split(",")):
            efs = {e.name: ef_for(e, mode, queries, gt, target) for e in (kel, hns)}
            walls = {e.name: [] for e in (kel, hns)}
            cpus = {e.name: [] for e in (kel, hns)}
            load0 = loadavg()
            for p in range(a.pairs):
                order = (kel, hns) if p % 2 == 0 else (hns, kel)
                for e in order:
                    wall, cpu, _ = timed_pass(getattr(e, mode), queries, efs[e.name][0])
                    walls[e.name].append(wall)
                    cpus[e.name].append(cpu)
            n = len(queries)
            ratio_wall = statistics.median(h / k for k, h in zip(walls["kelvara"], walls["hnswlib"]))
            ratio_cpu = statistics.median(h / k for k, h in zip(cpus["kelvara"], cpus["hnswlib"]))
            print(f"\n{mode} at recall {target}: {a.pairs} pairs, load {load0} -> {loadavg()}")
            print(f"  {'engine':8} {'ef':>4} {'recall':>7} {'QPS (median)':>13} {'best':>9} {'CPU us/query':>13}")
            for e in (kel, hns):
                ef, r = efs[e.name]
                print(f"  {e.name:8} {ef:>4} {r:>7.4f} {n / statistics.median(walls[e.name]):>13,.0f} "
                      f"{n / min(walls[e.name]):>9,.0f} {1e6 * statistics.median(cpus[e.name]) / n:>13.1f}")
            print(f"  kelvara / hnswlib, median of pair ratios: QPS {ratio_wall:.3f}x, CPU time {ratio_cpu:.3f}x")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
