"""Hybrid (vector + BM25) search latency through the Python module.

Corpus: the glosses of WordNet (as text_compare.py) paired with 128-d vectors
of --data (bench/make_dataset.py makes them when missing), --n records (default 100,000), each
with a "lang" metadata field (one of 4 values) for the filtered runs.
Reported per configuration (in memory and persistent): p50, p95, p99 over
--queries queries (k 10) of
  - search_hybrid unfiltered, filtered, and with subscores,
  - search() + search_text() called separately (the work hybrid replaces),
  - on the persistent database, search_hybrid right after one set() of a
    record with text (the text index commits first, no checkpoint).
The hybrid and separate runs alternate query by query.

    python3 bench/hybrid_compare.py [--data bench/data/synth100k] [--n 100000] [--queries 1000]
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ensure_data, glosses, load_set, loadavg, percentile, word_queries  # noqa: E402

import kelvara  # noqa: E402


def pct(samples):
    return [1e3 * percentile(samples, p) for p in (50, 95, 99)]


def run(db, queries, texts):
    langs = ["en", "de", "fr", "es"]
    res = {k: [] for k in ("hybrid", "filtered", "subscores", "separate")}
    for i, (q, t) in enumerate(zip(queries, texts)):
        t0 = time.perf_counter()
        db.search_hybrid(q, t, k=10)
        t1 = time.perf_counter()
        db.search(q, k=10)
        db.search_text(t, 10)
        t2 = time.perf_counter()
        db.search_hybrid(q, t, k=10, filter={"lang": langs[i % 4]})
        t3 = time.perf_counter()
        db.search_hybrid(q, t, k=10, subscores=True)
        t4 = time.perf_counter()
        res["hybrid"].append(t1 - t0)
        res["separate"].append(t2 - t1)
        res["filtered"].append(t3 - t2)
        res["subscores"].append(t4 - t3)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth100k"), help="PREFIX of the vectors")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--persistent-n", type=int, default=None,
                    help="records of the persistent run (default --n); every record with text is a synced write")
    ap.add_argument("--after-write", type=int, default=50)
    args = ap.parse_args()
    corpus = glosses()
    ensure_data(args.data, args.n, 128, max(1000, args.queries))
    base, qv = load_set(args.data, args.n, args.queries)
    texts = [corpus[i % len(corpus)] for i in range(args.n)]
    qtexts = word_queries(corpus, args.queries, seed=5)
    langs = ["en", "de", "fr", "es"]
    items = [{"id": f"r{i}", "vector": base[i], "text": texts[i], "metadata": {"lang": langs[i % 4]}}
             for i in range(args.n)]
    print(f"load: {loadavg()}; n={args.n} d=128 queries={args.queries} k=10")
    with tempfile.TemporaryDirectory() as tmp:
        for name, path in (("memory", ":memory:"), ("persistent", os.path.join(tmp, "db"))):
            n = args.n if name == "memory" else (args.persistent_n or args.n)
            db = kelvara.open(path, dimensions=128)
            t0 = time.perf_counter()
            for s in range(0, n, 10_000):
                db.set(items[s:min(n, s + 10_000)])
            db.flush()
            load = time.perf_counter() - t0
            db.search_hybrid(qv[0], qtexts[0], k=10)  # warm: lazy graph build, first checkpoint
            res = run(db, qv, qtexts)
            print(f"\n{name}: {n} records loaded in {load:.1f} s")
            print(f"{'query':<28}{'p50 ms':>10}{'p95 ms':>10}{'p99 ms':>10}")
            for k in ("hybrid", "filtered", "subscores", "separate"):
                label = {"separate": "search() + search_text()"}.get(k, "search_hybrid " + k)
                p = pct(res[k])
                print(f"{label:<28}{p[0]:>10.3f}{p[1]:>10.3f}{p[2]:>10.3f}")
            ratio = np.median(res["hybrid"]) / np.median(res["separate"])
            print(f"hybrid / separate (p50): {ratio:.2f}")
            if name == "persistent":
                after = []
                for i in range(args.after_write):
                    db.set([{"id": f"w{i}", "vector": base[i], "text": texts[i]}])
                    t0 = time.perf_counter()
                    db.search_hybrid(qv[i], qtexts[i], k=10)
                    after.append(time.perf_counter() - t0)
                p = pct(after)
                print(f"{'hybrid after one set()':<28}{p[0]:>10.3f}{p[1]:>10.3f}{p[2]:>10.3f}")
            db.close()


if __name__ == "__main__":
    main()
