#!/usr/bin/env python3
"""Filtered search at every share of passing records, beside the unfiltered
search at the same ef and beside NumPy's masked scan, one thread, same run.

Every record carries {"u": 0..9999, "c": 0..99} (seeded, independent of the
vectors). The filters pass from 0.01 % to 100 % of the records and use every
operator family the metadata index answers: ranges, equality, $in over many
values, $ne and $not. The database is built once (one batch, one parallel
build), flushed and closed; the measured one is opened afresh.

Per filter, in rounds that alternate the filtered and the unfiltered search
(the same queries, the same ef): recall@10 against the exact filtered
neighbours, QPS of both, and their time ratio (filtered time / unfiltered
time). Then the time per passing row of kelvara's search beside NumPy's
masked scan (the passing rows gathered, distances, top 10), where the filter
is ranked exactly that is the exact scan's speed per row.

  python3 bench/filtered_compare.py --data /tmp/data/synth200k --db /tmp/kv-filtered [--n 200000]
      [--queries 300] [--ef auto] [--rounds 3]

--ef auto (the default) runs every filter at the smallest ef of EF_LADDER at
which the unfiltered search reaches recall@10 0.99: a filter that passes most
records cannot find more than the graph does unfiltered, so the recall
target is only meaningful at an ef where the graph itself holds it.

PREFIX.base.npy holds the vectors (n x d float32) and PREFIX.query.npy the
queries, as make_dataset.py writes them (common.ensure_data makes a missing
set of --n rows). A database already built at --db with the same rows is
reused (--rebuild forces a new one).
"""
import argparse
import json
import os
import sys
import time

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ensure_data, loadavg, remove_database  # noqa: E402

M, EFC, K = 16, 200, 10
EF_LADDER = (64, 100, 128, 160, 200, 256, 320, 400, 512)
UNFILTERED_RECALL = 0.99


def columns(n, seed=23):
    rng = np.random.default_rng(seed)
    return {"u": rng.integers(0, 10000, n), "c": rng.integers(0, 100, n)}


def filters(cols):
    """(label, filter dict, mask), narrowest first."""
    u, c = cols["u"], cols["c"]
    return [
        ("0.01 % u < 1", {"u": {"$lt": 1}}, u < 1),
        ("0.1 % u < 10", {"u": {"$lt": 10}}, u < 10),
        ("1 % c = 7", {"c": 7}, c == 7),
        ("5 % c $in 5 values", {"c": {"$in": [3, 14, 15, 92, 65]}}, np.isin(c, [3, 14, 15, 92, 65])),
        ("10 % u < 1000", {"u": {"$lt": 1000}}, u < 1000),
        ("50 % u < 5000", {"u": {"$lt": 5000}}, u < 5000),
        ("90 % $not c < 10", {"$not": {"c": {"$lt": 10}}}, ~(c < 10)),
        ("99 % c $ne 7", {"c": {"$ne": 7}}, c != 7),
        ("100 % u >= 0", {"u": {"$gte": 0}}, u >= 0),
    ]


def exact_truth(base, sq, q, mask_idx):
    if len(mask_idx) == 0:
        return []
    d = sq[mask_idx] - 2.0 * (base[mask_idx] @ q)
    k = min(K, len(mask_idx))
    part = np.argpartition(d, k - 1)[:k]
    return mask_idx[part[np.argsort(d[part], kind="stable")]].tolist()


def masked_scan(base, sq, q, mask_idx):
    """What a NumPy user writes: the passing rows, their distances, top 10."""
    d = sq[mask_idx] - 2.0 * (base[mask_idx] @ q)
    k = min(K, len(d))
    if k == 0:
        return d[:0]
    part = np.argpartition(d, k - 1)[:k]
    return part[np.argsort(d[part])]


def build(path, base, cols):
    import kelvara
    remove_database(path)
    meta = [{"u": int(u), "c": int(c)} for u, c in zip(cols["u"], cols["c"])]
    t0 = time.perf_counter()
    db = kelvara.open(path, dimensions=base.shape[1], m=M, ef_construction=EFC)
    db.set(ids=[str(i) for i in range(len(base))], vectors=base, metadatas=meta)
    db.close()
    return time.perf_counter() - t0


def timed(fn, queries):
    t0 = time.perf_counter()
    out = [fn(q) for q in queries]
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", required=True)
    ap.add_argument("--db", required=True)
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--ef", default="auto", help="an ef, or auto (see above)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rebuild", action="store_true")
    a = ap.parse_args()

    import kelvara
    ensure_data(a.data, a.n, 128, 1000)
    base = np.load(a.data + ".base.npy", mmap_mode="r")
    n = min(a.n, len(base))
    base = np.ascontiguousarray(base[:n], dtype=np.float32)
    queries = np.ascontiguousarray(np.load(a.data + ".query.npy")[:a.queries], dtype=np.float32)
    sq = (base * base).sum(1)
    cols = columns(n)
    stamp = {"n": n, "d": base.shape[1], "m": M, "efc": EFC, "data": os.path.abspath(a.data), "layout": 1}
    stamp_path = a.db + ".bench.json"
    have = json.load(open(stamp_path)) if os.path.exists(stamp_path) else None
    if a.rebuild or have != stamp or not os.path.exists(a.db + ".kelv"):
        print(f"building {n} x {base.shape[1]} at {a.db} ...", file=sys.stderr)
        print(f"built and closed in {build(a.db, base, cols):.1f} s", file=sys.stderr)
        with open(stamp_path, "w") as f:
            json.dump(stamp, f)
    db = kelvara.open(a.db)
    assert len(db) == n, (len(db), n)

    everyone = np.arange(n)
    plain_truth = [exact_truth(base, sq, q, everyone) for q in queries]

    def unfiltered_recall(ef):
        found = [[int(h["id"]) for h in db.search(q, K, ef=ef)] for q in queries]
        return sum(len(set(g) & set(t)) for g, t in zip(found, plain_truth)) / max(1, sum(map(len, plain_truth)))

    if a.ef == "auto":
        for ef in EF_LADDER:
            plain_recall = unfiltered_recall(ef)
            if plain_recall >= UNFILTERED_RECALL:
                break
        how = f"the smallest of {list(EF_LADDER)} with unfiltered recall@10 >= {UNFILTERED_RECALL}"
    else:
        ef = int(a.ef)
        plain_recall = unfiltered_recall(ef)
        how = "given"
    plain = lambda q: db.search(q, K, ef=ef)  # noqa: E731
    for q in queries[:20]:
        plain(q)
    print(f"# ef {ef} ({how}): unfiltered recall@10 {plain_recall:.4f}")
    print(f"# {n} x {base.shape[1]} L2, M {M}, ef_construction {EFC}, ef {ef}, k {K}, one thread, "
          f"{len(queries)} queries, best of {a.rounds} alternating rounds; "
          f"load average {loadavg()}")
    print("| filter | passing | recall@10 | filtered QPS | unfiltered QPS | time ratio | target | "
          "kelvara ns/passing row | NumPy masked scan ns/row | NumPy / kelvara |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    all_met = True
    for label, flt, mask in filters(cols):
        idx = np.flatnonzero(mask)
        share = len(idx) / n
        truth = [exact_truth(base, sq, q, idx) for q in queries]
        search = lambda q: db.search(q, K, ef=ef, filter=flt)  # noqa: E731
        search(queries[0])
        best_f = best_u = best_np = float("inf")
        found = None
        for _ in range(a.rounds):
            secs, found = timed(search, queries)
            best_f = min(best_f, secs)
            best_u = min(best_u, timed(plain, queries)[0])
            best_np = min(best_np, timed(lambda q: masked_scan(base, sq, q, idx), queries)[0])
        got = [[int(h["id"]) for h in r] for r in found]
        hits = sum(len(set(g) & set(t)) for g, t in zip(got, truth))
        recall = hits / max(1, sum(len(t) for t in truth))
        ratio = best_f / best_u
        if share >= 0.10:
            limit, target = 2.0, "<= 2x"
        elif share < 0.01:
            limit, target = 1.0, "<= 1x"
        else:
            limit, target = None, "-"
        met = recall >= 0.99 and (limit is None or ratio <= limit)
        all_met &= met
        per_row = lambda secs: 1e9 * secs / len(queries) / max(1, len(idx))  # noqa: E731
        print(f"| {label} | {len(idx)} ({100 * share:.2f} %) | {recall:.4f} | {len(queries) / best_f:,.0f} | "
              f"{len(queries) / best_u:,.0f} | {ratio:.2f} | {target}{'' if met else ' MISSED'} | "
              f"{per_row(best_f):.1f} | {per_row(best_np):.1f} | {best_np / best_f:.2f} |", flush=True)
    print(f"# load average after: {loadavg()}; "
          f"targets {'met' if all_met else 'MISSED'}")


if __name__ == "__main__":
    main()
