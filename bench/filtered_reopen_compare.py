#!/usr/bin/env python3
"""Filtered search on a reopened database against the exact NumPy masked scan,
one thread each, in the same run.

Every record carries {"cat": 0..99, "year": 2000..2009, "tag": "t0000".."t9999"}
(seeded, independent of the vectors). The filters pass about 50, 10, 1, 0.1 and
0.01 % of the records (a range, integer equalities, an implicit $and, a string
equality). The database is built once (one batch, one parallel build), flushed
and closed; the measured one is opened afresh. For each filter: kelvara's
recall@10 against the exact filtered neighbours and its QPS, the masked scan's
QPS (distances to every row, the failing rows masked out, top 10), and the
ratio. The masked scan gets its mask ready-made; kelvara parses and evaluates
the filter on every call.

  python3 bench/filtered_reopen_compare.py --data bench/data/synth1m --db /tmp/kv-synth1m
  python3 bench/filtered_reopen_compare.py --data bench/data/glosses384 --metric cosine --db /tmp/kv-gloss

PREFIX.base.npy holds the vectors (n x d float32); PREFIX.query.npy the queries
when it exists, else the first --queries base rows, perturbed, serve as
queries. --n takes the first n rows. A database already built at --db with the
same rows and settings is reused (--rebuild forces a new one).
"""
import argparse
import json
import os
import sys
import time

# One thread for the masked scan: BLAS reads these when NumPy loads.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import loadavg, remove_database  # noqa: E402

M, EFC = 16, 200


def metadata_columns(n, seed=11):
    rng = np.random.default_rng(seed)
    return {
        "cat": rng.integers(0, 100, n),
        "year": rng.integers(2000, 2010, n),
        "tag": rng.integers(0, 10000, n),
    }


def filters(cols):
    """(label, filter dict, mask) per selectivity, widest first."""
    cat, year, tag = cols["cat"], cols["year"], cols["tag"]
    return [
        ("50 % year < 2005", {"year": {"$lt": 2005}}, year < 2005),
        ("10 % year = 2003", {"year": 2003}, year == 2003),
        ("1 % cat = 7", {"cat": 7}, cat == 7),
        ("0.1 % cat = 7, year = 2003", {"cat": 7, "year": 2003}, (cat == 7) & (year == 2003)),
        ("0.01 % tag = t0042", {"tag": "t0042"}, tag == 42),
    ]


def load(prefix, n, queries, metric):
    base = np.load(prefix + ".base.npy", mmap_mode="r")
    n = min(n or len(base), len(base))
    base = np.ascontiguousarray(base[:n], dtype=np.float32)
    if os.path.exists(prefix + ".query.npy"):
        q = np.ascontiguousarray(np.load(prefix + ".query.npy")[:queries], dtype=np.float32)
    else:
        rng = np.random.default_rng(5)
        q = base[:queries] + rng.normal(0, 0.05 * float(base.std()), size=(queries, base.shape[1])).astype(np.float32)
    if metric == "cosine":
        q = q / np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-30)
    return base, q


class MaskedScan:
    """Exact top 10 over all rows with the failing rows masked out."""

    def __init__(self, base, metric):
        if metric == "cosine":
            self.x = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
            self.sq = None
        else:
            self.x = base
            self.sq = (base.astype(np.float32) ** 2).sum(1)

    def scores(self, q):
        # Smaller is nearer: squared L2 up to the query's constant, or -cos.
        dots = self.x @ q
        return self.sq - 2.0 * dots if self.sq is not None else -dots

    def top10(self, q, mask):
        d = self.scores(q)
        d[~mask] = np.inf
        part = np.argpartition(d, 9)[:10]
        return part[np.argsort(d[part], kind="stable")]

    def truth(self, q, mask):
        """The exact filtered top 10 (ids whose distance is finite)."""
        d = self.scores(q)
        d[~mask] = np.inf
        k = min(10, int(mask.sum()))
        if k == 0:
            return []
        part = np.argpartition(d, k - 1)[:k]
        return part[np.argsort(d[part], kind="stable")].tolist()


def build(path, base, cols, metric):
    import kelvara
    remove_database(path)
    n = len(base)
    meta = [{"cat": int(c), "year": int(y), "tag": "t%04d" % t}
            for c, y, t in zip(cols["cat"], cols["year"], cols["tag"])]
    t0 = time.perf_counter()
    db = kelvara.open(path, dimensions=base.shape[1], m=M, ef_construction=EFC, metric=metric)
    db.set(ids=[str(i) for i in range(n)], vectors=base, metadatas=meta)
    db.close()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True, help="PREFIX of PREFIX.base.npy (and .query.npy)")
    ap.add_argument("--db", required=True, help="database path (built there once)")
    ap.add_argument("--metric", default="l2", choices=("l2", "cosine"))
    ap.add_argument("--n", type=int, default=0)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--scan-queries", type=int, default=60, help="queries timed on the masked scan")
    ap.add_argument("--ef", type=int, default=None, help="search ef (default: the database's ef_search)")
    ap.add_argument("--rebuild", action="store_true")
    a = ap.parse_args()

    import kelvara
    base, queries = load(a.data, a.n, a.queries, a.metric)
    n = len(base)
    cols = metadata_columns(n)
    stamp = {"n": n, "d": base.shape[1], "metric": a.metric, "m": M, "efc": EFC,
             "data": os.path.abspath(a.data), "layout": 1}
    stamp_path = a.db + ".bench.json"
    have = None
    if os.path.exists(stamp_path):
        with open(stamp_path) as f:
            have = json.load(f)
    if a.rebuild or have != stamp or not os.path.exists(a.db + ".kelv"):
        print(f"building {n} x {base.shape[1]} ({a.metric}) at {a.db} ...", file=sys.stderr)
        secs = build(a.db, base, cols, a.metric)
        print(f"built and closed in {secs:.1f} s", file=sys.stderr)
        with open(stamp_path, "w") as f:
            json.dump(stamp, f)

    t0 = time.perf_counter()
    db = kelvara.open(a.db)
    open_s = time.perf_counter() - t0
    assert len(db) == n, (len(db), n)

    scan = MaskedScan(base, a.metric)
    print(f"# {n} x {base.shape[1]} {a.metric}, M {M}, ef_construction {EFC}, ef {a.ef or 'default'}, "
          f"k 10, one thread, {len(queries)} queries ({a.scan_queries} on the masked scan); "
          f"open {open_s:.2f} s; load average {loadavg()}")
    print("| filter | passing | kelvara recall@10 | kelvara QPS | masked scan QPS | ratio |")
    print("|---|---|---|---|---|---|")
    ok = True
    for label, flt, mask in filters(cols):
        truth = [scan.truth(q, mask) for q in queries]
        search = db.search
        search(queries[0], 10, ef=a.ef, filter=flt)  # warm
        t0 = time.perf_counter()
        found = [[int(h["id"]) for h in search(q, 10, ef=a.ef, filter=flt)] for q in queries]
        kv_qps = len(queries) / (time.perf_counter() - t0)
        hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
        recall = hits / max(1, sum(len(t) for t in truth))
        sq = queries[:a.scan_queries]
        t0 = time.perf_counter()
        for q in sq:
            scan.top10(q, mask)
        np_qps = len(sq) / (time.perf_counter() - t0)
        ratio = kv_qps / np_qps
        ok &= recall >= 0.99 and ratio >= 2.0
        print(f"| {label} | {int(mask.sum())} ({100.0 * mask.mean():.3f} %) | {recall:.4f} | {kv_qps:,.0f} "
              f"| {np_qps:,.1f} | {ratio:.1f}x |", flush=True)
    print(f"# load average after: {loadavg()}; targets (recall >= 0.99, ratio >= 2) "
          f"{'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
