#!/usr/bin/env python3
"""search() one query at a time and search_batch() of all queries from Python,
recall@10 and QPS at ef 10 to 256, beside hnswlib, faiss-cpu (IndexHNSWFlat),
usearch, chromadb and lancedb on the same data in the same run (alternating,
best of --reps); then filtered search at 10 % and 1 % selectivity against the
peers that filter (hnswlib with a Python predicate, faiss with an id selector,
chromadb with where=, lancedb with a pre-filter).

  python3 bench/python_search_compare.py --data bench/data/synth100k --n 100000

chromadb and lancedb expose no per-query beam width the same way: they are
measured at their defaults (one point each). Installs the peers from PyPI
when they are missing.
"""
import argparse
import os
import shutil
import sys
import tempfile

import numpy as np

# lancedb logs a deprecation warning per query otherwise.
os.environ.setdefault("LANCE_LOG", "error")
os.environ.setdefault("RUST_LOG", "error")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, cores, ensure_data, ensure_peers, exact_top10, loadavg, recall_at_10, timed  # noqa: E402

M, EFC = 16, 200
EFS = (10, 16, 32, 64, 128, 256)


class Kelvara:
    name = "kelvara"

    def build(self, base, meta, work):
        import kelvara
        self.db = kelvara.open(":memory:", dimensions=base.shape[1], m=M, ef_construction=EFC)
        self.db.set(ids=[str(i) for i in range(len(base))], vectors=base, metadatas=meta)
        self.db.search(base[0], 10)

    def single(self, queries, ef, flt=None):
        search = self.db.search
        return timed(lambda: [[int(h["id"]) for h in search(q, 10, ef=ef, filter=flt)] for q in queries])

    def batch(self, queries, ef, flt=None):
        dt, res = timed(self.db.search_batch, queries, 10, ef, flt)
        return dt, [[int(h["id"]) for h in r] for r in res]

    def filtered(self, queries, key, value, ef):
        return self.batch(queries, ef, {key: value})


class Hnswlib:
    name = "hnswlib"

    def build(self, base, meta, work):
        import hnswlib
        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), M=M, ef_construction=EFC, random_seed=42)
        self.index.add_items(base, np.arange(len(base)))
        self.meta = meta

    def single(self, queries, ef):
        self.index.set_ef(ef)
        knn = self.index.knn_query
        return timed(lambda: [knn(q, k=10, num_threads=1)[0][0].tolist() for q in queries])

    def batch(self, queries, ef):
        self.index.set_ef(ef)
        dt, (labels, _) = timed(self.index.knn_query, queries, 10, -1)
        return dt, labels.tolist()

    def filtered(self, queries, key, value, ef):
        self.index.set_ef(ef)
        allowed = set(i for i, m in enumerate(self.meta) if m[key] == value)
        dt, (labels, _) = timed(lambda: self.index.knn_query(queries, k=10, num_threads=-1,
                                                              filter=lambda i: i in allowed))
        return dt, labels.tolist()


class Faiss:
    name = "faiss"

    def build(self, base, meta, work):
        import faiss
        self.faiss = faiss
        self.index = faiss.IndexHNSWFlat(base.shape[1], M)
        self.index.hnsw.efConstruction = EFC
        self.index.add(base)
        self.meta = meta

    def single(self, queries, ef):
        self.faiss.omp_set_num_threads(1)
        self.index.hnsw.efSearch = ef
        search = self.index.search
        dt, out = timed(lambda: [search(q[None, :], 10)[1][0].tolist() for q in queries])
        self.faiss.omp_set_num_threads(cores())
        return dt, out

    def batch(self, queries, ef):
        self.index.hnsw.efSearch = ef
        dt, (_, labels) = timed(self.index.search, queries, 10)
        return dt, labels.tolist()

    def filtered(self, queries, key, value, ef):
        ids = np.array([i for i, m in enumerate(self.meta) if m[key] == value], dtype=np.int64)
        params = self.faiss.SearchParametersHNSW(sel=self.faiss.IDSelectorBatch(ids), efSearch=ef)
        dt, (_, labels) = timed(lambda: self.index.search(queries, 10, params=params))
        return dt, labels.tolist()


class Usearch:
    name = "usearch"

    def build(self, base, meta, work):
        from usearch.index import Index
        self.index = Index(ndim=base.shape[1], metric="l2sq", dtype="f32", connectivity=M,
                           expansion_add=EFC)
        self.index.add(np.arange(len(base)), base)

    def single(self, queries, ef):
        self.index.expansion_search = ef
        search = self.index.search
        return timed(lambda: [search(q, 10).keys.tolist() for q in queries])

    def batch(self, queries, ef):
        self.index.expansion_search = ef
        dt, res = timed(lambda: self.index.search(queries, 10, threads=0))
        return dt, res.keys.tolist()


class Chroma:
    name = "chromadb"

    def build(self, base, meta, work):
        import chromadb
        self.client = chromadb.PersistentClient(path=os.path.join(work, "chroma"))
        self.col = self.client.create_collection(
            "bench", metadata={"hnsw:space": "l2", "hnsw:M": M, "hnsw:construction_ef": EFC})
        step = self.client.get_max_batch_size()
        for s in range(0, len(base), step):
            self.col.add(ids=[str(i) for i in range(s, min(s + step, len(base)))],
                         embeddings=base[s:s + step], metadatas=meta[s:s + step])

    def single(self, queries, ef):
        q = self.col.query
        return timed(lambda: [[int(x) for x in q(query_embeddings=[v], n_results=10,
                                                 include=[])["ids"][0]] for v in queries])

    def batch(self, queries, ef):
        dt, res = timed(lambda: self.col.query(query_embeddings=queries, n_results=10, include=[]))
        return dt, [[int(x) for x in r] for r in res["ids"]]

    def filtered(self, queries, key, value, ef):
        dt, res = timed(lambda: self.col.query(query_embeddings=queries, n_results=10,
                                               where={key: value}, include=[]))
        return dt, [[int(x) for x in r] for r in res["ids"]]


class Lance:
    name = "lancedb"

    def build(self, base, meta, work):
        import lancedb
        import pyarrow as pa
        db = lancedb.connect(os.path.join(work, "lance"))
        d = base.shape[1]
        cols = {"id": pa.array(np.arange(len(base))),
                "vector": pa.FixedSizeListArray.from_arrays(pa.array(base.reshape(-1)), d)}
        for key in meta[0]:
            cols[key] = pa.array([m[key] for m in meta])
        self.tbl = db.create_table("bench", pa.table(cols))
        self.tbl.create_index(metric="l2", vector_column_name="vector", index_type="IVF_HNSW_SQ",
                              m=M, ef_construction=EFC)

    def _ids(self, q, where=None):
        s = self.tbl.search(q).limit(10).select(["id", "_distance"])
        if where:
            s = s.where(where, prefilter=True)
        return s.to_arrow()["id"].to_pylist()

    def single(self, queries, ef):
        return timed(lambda: [self._ids(q) for q in queries])

    def batch(self, queries, ef):
        return self.single(queries, ef)  # one query per call

    def filtered(self, queries, key, value, ef):
        return timed(lambda: [self._ids(q, f"{key} = {value}") for q in queries])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth100k"))
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--q", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--filtered-q", type=int, default=200)
    ap.add_argument("--peers", default="hnswlib,faiss,usearch,chromadb,lancedb")
    args = ap.parse_args()
    ensure_peers([p for p in ("chromadb", "lancedb", "hnswlib", "usearch") if p in args.peers] +
                 (["faiss-cpu"] if "faiss" in args.peers else []))
    ensure_data(args.data, args.n, 128, args.q)
    full = np.load(args.data + ".base.npy", mmap_mode="r")
    base = np.ascontiguousarray(full[: args.n])
    queries = np.ascontiguousarray(np.load(args.data + ".query.npy")[: args.q])
    gt = (exact_top10(base, queries) if args.n < len(full)
          else np.load(args.data + ".gt.npy")[: args.q, :10]).tolist()
    meta = [{"g10": i % 10, "g100": i % 100} for i in range(len(base))]
    print(f"{len(base)} x {base.shape[1]}, {len(queries)} queries, M={M} efc={EFC}; "
          f"load {loadavg()}, {cores()} cores", flush=True)

    work = tempfile.mkdtemp(prefix="kelvara-search-")
    classes = {"hnswlib": Hnswlib, "faiss": Faiss, "usearch": Usearch, "chromadb": Chroma,
               "lancedb": Lance}
    libs = [Kelvara()] + [classes[p]() for p in args.peers.split(",") if p]
    try:
        for lib in libs:
            dt, _ = timed(lib.build, base, meta, work)
            print(f"  build {lib.name:<10} {dt:7.1f} s", flush=True)

        tuned = [lib for lib in libs if lib.name not in ("chromadb", "lancedb")]
        curves = {}
        for mode in ("single", "batch"):
            print(f"{mode}: QPS / recall@10" + "".join(f"{lib.name:>20}" for lib in libs))
            for ef in EFS:
                cells = ""
                for lib in libs:
                    if lib not in tuned and ef != EFS[0]:
                        cells += f"{'':>20}"
                        continue
                    best, found = None, None
                    for _ in range(args.reps if lib in tuned else 1):
                        dt, res = getattr(lib, mode)(queries, ef)
                        if best is None or dt < best:
                            best, found = dt, res
                    qps, rec = len(queries) / best, recall_at_10(found, gt)
                    curves.setdefault((mode, lib.name), []).append({"qps": qps, "recall": rec})
                    cells += f"{qps:>12.0f} {rec:>7.3f}"
                print(f"  ef={ef:<15}{cells}", flush=True)
            # Best QPS at recall@10 >= 0.95 (a curve may start above it).
            def best_at(name, target=0.95):
                ok = [c["qps"] for c in curves[(mode, name)] if c["recall"] >= target]
                return max(ok) if ok else None
            ours = best_at("kelvara")
            for lib in libs[1:]:
                theirs = best_at(lib.name)
                if ours and theirs:
                    print(f"  best QPS at recall >= 0.95: kelvara / {lib.name} = {ours / theirs:.2f}x")

        fq = queries[: args.filtered_q]
        for key, share in (("g10", "10 %"), ("g100", "1 %")):
            sel = np.array([m[key] == 3 for m in meta])
            idx = np.nonzero(sel)[0]
            fgt = idx[exact_top10(base[idx], fq)].tolist()
            print(f"filtered {share} ({key} == 3), ef 64, {len(fq)} queries: QPS / recall@10")
            for lib in libs:
                if not hasattr(lib, "filtered"):
                    continue
                best, found = None, None
                for _ in range(args.reps if lib.name in ("kelvara", "faiss") else 1):
                    dt, res = lib.filtered(fq, key, 3, 64)
                    if best is None or dt < best:
                        best, found = dt, res
                print(f"  {lib.name:<10} {len(fq) / best:>10.0f} {recall_at_10(found, fgt):>7.3f}",
                      flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
