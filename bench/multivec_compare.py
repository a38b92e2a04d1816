#!/usr/bin/env python3
"""Multi-vector search through the Python module against exact MaxSim by
NumPy matrix products, on seeded topic-cluster token sets of two kinds:

  single  every document is about one topic (80 % of its tokens are terms of
          that topic, the rest random terms), and so is every query;
  mixed   every document mixes 4 topics and every query 3, with the same
          share of random terms: many documents score close to each other.

Documents have 32 tokens, queries 16, tokens are 128-d unit vectors (terms
plus noise). For each kind and size the exact top 10 comes from MaxSim over
every document's tokens in blocks of matrix products, timed two ways: one
query at a time (the per-query baseline) and all queries in one product per
block (amortised). kelvara is then timed one query at a time with rerank off
and with rerank factors, for each encoder setting (repetitions, partition
bits, d_proj), with recall@10 against the exact top 10, the speed-up over
both baselines, and the document insert rate of set() with lists of
--chunk documents (encoded on the worker pool, one graph batch per list),
beside hnswlib building its graph over the same encodings with every thread.

  python3 bench/multivec_compare.py [--sizes 10000,100000] [--kinds single,mixed]
      [--factors 4,8,16,32,64] [--encoders 8x4x16,16x4x16] [--queries 100]
      [--persist-docs 10000]

--persist-docs also times inserts into a persistent database (each list one
logged group with one sync), then a flush.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import cores, loadavg  # noqa: E402

DIM, DOC_TOKENS, QUERY_TOKENS, K = 128, 32, 16, 10
TERMS, TOPICS, TERMS_PER_TOPIC = 4096, 400, 16
ON_TOPIC, NOISE = 0.8, 0.5


class Corpus:
    """Seeded topic-cluster token sets."""

    def __init__(self, seed=2024):
        self.rng = np.random.default_rng(seed)
        t = self.rng.standard_normal((TERMS, DIM)).astype(np.float32)
        self.terms = t / np.linalg.norm(t, axis=1, keepdims=True)
        self.topic_terms = self.rng.integers(0, TERMS, size=(TOPICS, TERMS_PER_TOPIC))

    def sets(self, count, tokens, topics_per_set):
        """count x tokens x DIM unit tokens, each set drawing its on-topic terms
        from topics_per_set random topics."""
        rng = self.rng
        topics = rng.integers(0, TOPICS, size=(count, topics_per_set))
        which = topics[np.arange(count)[:, None], rng.integers(0, topics_per_set, size=(count, tokens))]
        on = self.topic_terms[which, rng.integers(0, TERMS_PER_TOPIC, size=(count, tokens))]
        off = rng.integers(0, TERMS, size=(count, tokens))
        term = np.where(rng.random((count, tokens)) < ON_TOPIC, on, off)
        out = self.terms[term] + rng.standard_normal((count, tokens, DIM)).astype(np.float32) * (
            NOISE / np.sqrt(DIM))
        out /= np.linalg.norm(out, axis=2, keepdims=True)
        return np.ascontiguousarray(out, dtype=np.float32)


def exact_per_query(flat, n, query, block=4096):
    """MaxSim of `query` against every document, a block of documents per
    matrix product; the top K ids."""
    scores = np.empty(n, dtype=np.float32)
    for b in range(0, n, block):
        e = min(n, b + block)
        s = flat[b * DOC_TOKENS:e * DOC_TOKENS] @ query.T
        scores[b:e] = s.reshape(e - b, DOC_TOKENS, -1).max(axis=1).sum(axis=1)
    top = np.argpartition(-scores, K)[:K]
    return top[np.argsort(-scores[top], kind="stable")]


def exact_all(flat, n, queries, block=1024):
    """The same for all queries at once: one product per block of documents
    against every query token."""
    nq = len(queries)
    qt = queries.reshape(nq * QUERY_TOKENS, DIM).T.copy()
    scores = np.empty((nq, n), dtype=np.float32)
    for b in range(0, n, block):
        e = min(n, b + block)
        s = flat[b * DOC_TOKENS:e * DOC_TOKENS] @ qt
        scores[:, b:e] = s.reshape(e - b, DOC_TOKENS, nq, QUERY_TOKENS).max(axis=1).sum(axis=2).T
    top = np.argpartition(-scores, K, axis=1)[:, :K]
    order = np.argsort(-np.take_along_axis(scores, top, 1), axis=1, kind="stable")
    return np.take_along_axis(top, order, 1)


def recall(found, truth):
    return sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth)) / (K * len(truth))


def parse_encoder(text):
    r, b, p = (int(x) for x in text.split("x"))
    return {"repetitions": r, "partition_bits": b, "d_proj": p, "seed": 42}


def insert(db, docs, chunk):
    t0 = time.perf_counter()
    for s in range(0, len(docs), chunk):
        db.set([{"id": str(i), "vectors": docs[i]} for i in range(s, min(len(docs), s + chunk))])
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--kinds", default="single,mixed")
    ap.add_argument("--factors", default="4,8,16,32,64")
    ap.add_argument("--encoders", default="8x4x16", help="repetitions x partition_bits x d_proj, comma-separated")
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--chunk", type=int, default=10000, help="documents per set() call")
    ap.add_argument("--persist-docs", type=int, default=0)
    ap.add_argument("--peer-insert", type=int, default=1, help="1: time hnswlib building over the encodings")
    args = ap.parse_args()
    import kelvara

    factors = [int(x) for x in args.factors.split(",")]
    encoders = args.encoders.split(",")
    threads = os.environ.get("OMP_NUM_THREADS") or os.environ.get("OPENBLAS_NUM_THREADS") or "default"
    print(f"docs of {DOC_TOKENS} tokens, queries of {QUERY_TOKENS}, dim {DIM}, k {K}; NumPy threads {threads}; "
          f"cpus {cores()}; load {loadavg()}")
    for kind in args.kinds.split(","):
        doc_topics, query_topics = (1, 1) if kind == "single" else (4, 3)
        for n in (int(x) for x in args.sizes.split(",")):
            corpus = Corpus()
            docs = corpus.sets(n, DOC_TOKENS, doc_topics)
            queries = corpus.sets(args.queries, QUERY_TOKENS, query_topics)
            flat = docs.reshape(n * DOC_TOKENS, DIM)
            exact_per_query(flat, n, queries[0])  # warm
            t0 = time.perf_counter()
            truth = [exact_per_query(flat, n, q) for q in queries]
            per_query = (time.perf_counter() - t0) / len(queries)
            t0 = time.perf_counter()
            truth_all = exact_all(flat, n, queries)
            amortised = (time.perf_counter() - t0) / len(queries)
            agree = recall([t.tolist() for t in truth_all], truth)
            print(f"\n== {kind}: {n} documents; exact MaxSim {per_query * 1e3:.2f} ms/query one at a time, "
                  f"{amortised * 1e3:.2f} ms/query all at once (agree {agree:.4f}); load {loadavg()}")
            print(f"{'encoder':>9s} {'fde':>5s} {'rerank':>7s} {'recall':>7s} {'ms/query':>9s} "
                  f"{'vs 1-by-1':>9s} {'vs batched':>10s}")
            for enc in encoders:
                cfg = parse_encoder(enc)
                fde = cfg["repetitions"] * (1 << cfg["partition_bits"]) * cfg["d_proj"]
                db = kelvara.open(":memory:", dimensions=DIM, multi_vector=cfg)
                dt = insert(db, docs, args.chunk)
                peer = ""
                if args.peer_insert:
                    # hnswlib building a graph over the same encodings (inner
                    # product, M 16, ef_construction 100, every thread): the
                    # graph work alone, beside ours with encoding and records.
                    import hnswlib
                    enc_vectors = np.empty((n, fde), dtype=np.float32)
                    for b in range(0, n, 1000):
                        rows = db.get_batch([str(i) for i in range(b, min(n, b + 1000))])
                        enc_vectors[b:b + len(rows)] = [r["vector"] for r in rows]
                    index = hnswlib.Index(space="ip", dim=enc_vectors.shape[1])
                    index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=42)
                    t0 = time.perf_counter()
                    index.add_items(enc_vectors, np.arange(n), num_threads=cores())
                    hdt = time.perf_counter() - t0
                    peer = f"; hnswlib graph alone {n / hdt:,.0f}/s, ratio {(n / dt) / (n / hdt):.2f}"
                    del index, enc_vectors
                print(f"{enc:>9s} {fde:5d}  insert {n / dt:,.0f} documents/s ({dt:.1f} s, lists of {args.chunk})"
                      f"{peer}")
                db.search(queries[0], K)
                for factor in [0] + factors:
                    kw = {"rerank": False} if factor == 0 else {"rerank_factor": factor}
                    t0 = time.perf_counter()
                    found = [[int(h["id"]) for h in db.search(q, K, **kw)] for q in queries]
                    ms = (time.perf_counter() - t0) / len(queries)
                    print(f"{enc:>9s} {fde:5d} {('off' if factor == 0 else str(factor)):>7s} "
                          f"{recall(found, truth):7.4f} {ms * 1e3:9.3f} {per_query / ms:8.1f}x {amortised / ms:9.1f}x")
                del db
            del docs, flat
    if args.persist_docs:
        corpus = Corpus()
        docs = corpus.sets(args.persist_docs, DOC_TOKENS, 4)
        work = tempfile.mkdtemp(prefix="kelvara-mv-")
        try:
            db = kelvara.open(os.path.join(work, "db"), dimensions=DIM, multi_vector=True)
            dt = insert(db, docs, min(args.chunk, args.persist_docs))
            t0 = time.perf_counter()
            db.flush()
            flush = time.perf_counter() - t0
            print(f"\npersistent: {args.persist_docs} documents inserted at {args.persist_docs / dt:,.0f} "
                  f"documents/s (logged, one sync per list), flush {flush:.1f} s; load {loadavg()}")
            db.close()
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(f"load {loadavg()}")


if __name__ == "__main__":
    main()
