#!/usr/bin/env python3
"""Where an SQ8 database keeps its vectors, against the float database in the
same run: resident memory after a reopen and after 1,000 searches (VmRSS, and
its anonymous and file-backed parts, RssAnon and RssFile), recall@10 and QPS
of search() one query at a time over ef 16..512 with the page cache warm, and
the files on disk. Each database is loaded in one call, closed, and measured
in a fresh process (one search first), so the figures are a reopened
database's, not a loading process's; the QPS curves come from one more
process holding both open, alternating per ef.

  python3 bench/sq8_memory_compare.py --data PREFIX [--n N] [--queries 1000]
      [--dir /tmp/kelvara-sq8mem] [--cores 6,7]

Targets: SQ8 resident memory after reopen and 1,000 searches at most 0.5x the
float database's; SQ8 QPS at recall 0.95 and 0.99 at least 1.0x the float
database's; recall unchanged by a reopen. A database of up to about 50k
records keeps its whole graph in one mutable segment, which holds codes and
links only: there the difference of the two is the rows' share alone.
"""
import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (kelvara_origin, loadavg, pin, proc_field, qps_at_recall, recall_at_10,  # noqa: E402
                    remove_database, run_json, truth10)

K = 10
EFS = (16, 32, 64, 128, 256, 512)
TARGETS = (0.95, 0.99)


def memory():
    """VmRSS, RssAnon and RssFile of this process, in MiB."""
    return {key: proc_field("/proc/self/status", key + ":") / 1024 for key in ("VmRSS", "RssAnon", "RssFile")}


def files_bytes(path):
    """Bytes of the database's files: the data file and the graph directory."""
    total = 0
    for suffix in (".kelv", ".wal"):
        if os.path.exists(path + suffix):
            total += os.path.getsize(path + suffix)
    seg = path + ".segments"
    if os.path.isdir(seg):
        total += sum(os.path.getsize(os.path.join(seg, f)) for f in os.listdir(seg))
    return total


def load_data(args):
    base = np.ascontiguousarray(np.load(args.data + ".base.npy", mmap_mode="r")[: args.n], dtype=np.float32)
    queries = np.ascontiguousarray(np.load(args.data + ".query.npy")[: args.queries], dtype=np.float32)
    return base, queries


def child_build(args):
    import kelvara
    base, _ = load_data(args)
    remove_database(args.path)
    db = kelvara.open(args.path, dimensions=base.shape[1], quantization="sq8" if args.sq8 else None)
    t0 = time.perf_counter()
    db.set(ids=[str(i) for i in range(len(base))], vectors=base)
    db.close()
    print(json.dumps({"load_seconds": time.perf_counter() - t0, "bytes": files_bytes(args.path)}))


def child_measure(args):
    import kelvara
    _, queries = load_data(args)
    gt = truth10(args.data, np.load(args.data + ".base.npy", mmap_mode="r")[: args.n], queries)
    out = {"before_open": memory()}
    t0 = time.perf_counter()
    db = kelvara.open(args.path)
    db.search(queries[0], K)
    out["open_seconds"] = time.perf_counter() - t0
    out["after_open"] = memory()
    for q in queries[:1000]:
        db.search(q, K)
    out["after_searches"] = memory()
    out["recall_ef64"] = recall_at_10([[int(h["id"]) for h in db.search(q, K, ef=64)] for q in queries], gt)
    db.close()
    print(json.dumps(out))


def child_curve(args):
    """Both databases open in one process, each ef timed on one then the
    other (the order alternating), best of --reps: the machine's load falls
    on both alike."""
    import kelvara
    _, queries = load_data(args)
    gt = truth10(args.data, np.load(args.data + ".base.npy", mmap_mode="r")[: args.n], queries)
    dbs = {name: kelvara.open(os.path.join(args.dir, name)) for name in ("float", "sq8")}
    for db in dbs.values():
        for q in queries:
            db.search(q, K)  # the page cache and the graph warm
    curves = {name: [] for name in dbs}
    for i, ef in enumerate(EFS):
        order = list(dbs) if i % 2 == 0 else list(dbs)[::-1]
        best = {name: None for name in dbs}
        found = {}
        for _ in range(args.reps):
            for name in order:
                t0 = time.perf_counter()
                found[name] = [[int(h["id"]) for h in dbs[name].search(q, K, ef=ef)] for q in queries]
                secs = time.perf_counter() - t0
                best[name] = secs if best[name] is None else min(best[name], secs)
        for name in dbs:
            curves[name].append({"ef": ef, "recall": recall_at_10(found[name], gt), "qps": len(queries) / best[name]})
    for db in dbs.values():
        db.close()
    print(json.dumps(curves))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--data", required=True)
    p.add_argument("--n", type=int, default=0)
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--reps", type=int, default=2)
    p.add_argument("--dir", default="/tmp/kelvara-sq8mem")
    p.add_argument("--cores", default="")
    p.add_argument("--child", choices=("build", "measure", "curve"))
    p.add_argument("--sq8", action="store_true")
    p.add_argument("--path")
    args = p.parse_args()
    if args.n == 0:
        args.n = np.load(args.data + ".base.npy", mmap_mode="r").shape[0]
    if args.child:
        pin(args.cores)
        {"build": child_build, "measure": child_measure, "curve": child_curve}[args.child](args)
        return

    os.makedirs(args.dir, exist_ok=True)
    print(f"kelvara from {kelvara_origin()}; {args.data} n={args.n} queries={args.queries} cores={args.cores or 'all'}")
    results = {}
    for sq8 in (False, True):
        name = "sq8" if sq8 else "float"
        path = os.path.join(args.dir, name)
        common = [sys.executable, os.path.abspath(__file__), "--data", args.data, "--n", str(args.n),
                  "--queries", str(args.queries), "--reps", str(args.reps), "--cores", args.cores, "--path", path]
        common += ["--sq8"] if sq8 else []
        built = run_json(common + ["--child", "build"])
        measured = run_json(common + ["--child", "measure"])
        results[name] = {**built, **measured}
        print(f"  {name} done, load {os.getloadavg()}", flush=True)
    curves = run_json([sys.executable, os.path.abspath(__file__), "--data", args.data, "--n", str(args.n),
                       "--queries", str(args.queries), "--reps", str(args.reps), "--cores", args.cores,
                       "--dir", args.dir, "--child", "curve"])
    for name, curve in curves.items():
        results[name]["curve"] = curve

    f, s = results["float"], results["sq8"]
    print(f"\nloadavg {loadavg()}")
    print("\n| MiB | float | SQ8 | SQ8 / float |")
    print("|---|---|---|---|")
    for stage in ("before_open", "after_open", "after_searches"):
        for key in ("VmRSS", "RssAnon", "RssFile"):
            a, b = f[stage][key], s[stage][key]
            print(f"| {stage} {key} | {a:.1f} | {b:.1f} | {b / a if a else float('nan'):.2f}x |")
    print(f"| files on disk | {f['bytes'] / 2**20:.1f} | {s['bytes'] / 2**20:.1f} | {s['bytes'] / f['bytes']:.2f}x |")
    print(f"| recall@10 at ef 64 after the reopen | {f['recall_ef64']:.4f} | {s['recall_ef64']:.4f} | |")
    print(f"| reopen + first query (s) | {f['open_seconds']:.3f} | {s['open_seconds']:.3f} | "
          f"{s['open_seconds'] / f['open_seconds']:.2f}x |")
    print("\n| ef | float recall | float QPS | SQ8 recall | SQ8 QPS |")
    print("|---|---|---|---|---|")
    for a, b in zip(f["curve"], s["curve"]):
        print(f"| {a['ef']} | {a['recall']:.4f} | {a['qps']:.0f} | {b['recall']:.4f} | {b['qps']:.0f} |")
    print("\n| QPS at recall | float | SQ8 | SQ8 / float |")
    print("|---|---|---|---|")
    for t in TARGETS:
        (a, ma), (b, mb) = qps_at_recall(f["curve"], t), qps_at_recall(s["curve"], t)
        fmt = lambda v, m: "-" if v is None else f"{m}{v:.0f}"  # noqa: E731
        r = f"{b / a:.2f}x" if a and b else "-"
        print(f"| {t} | {fmt(a, ma)} | {fmt(b, mb)} | {r} |")
    for name in ("float", "sq8"):
        remove_database(os.path.join(args.dir, name))


if __name__ == "__main__":
    main()
