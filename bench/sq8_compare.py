#!/usr/bin/env python3
"""SQ8 against the float graph through the Python module, as a user searches:
recall@10 and QPS of search() one query at a time over ef 32..512, for a
float database and an SQ8 database (quantization="sq8", whose candidates are
ranked again by the stored full-precision vectors), beside hnswlib (float
HNSW) and faiss-cpu (IndexHNSWFlat, and IndexHNSWSQ 8-bit with and without an
IndexRefineFlat rerank of 4k candidates) on the same data in the same run.
Every index is built with M 16 and ef_construction 100 (kelvara's defaults);
the searches alternate per ef, best of --reps. Distances are L2: SQ8 is
L2 only, and on unit vectors L2 ranks as cosine does.

  python3 bench/sq8_compare.py --data bench/data/glosses384 [--queries 300]

Both kelvara databases live on disk (--dir, a temporary directory by
default): loaded in one call, flushed, closed and opened again, so that their
graphs are searched as the files hold them.

Ends with the files of both kelvara databases on disk and their ratio (target
SQ8 <= 1.05x the float database), QPS at recall 0.95 and 0.99 per system and
the ratio of kelvara SQ8 to the float graph (target >= 1.0x), and recall of
SQ8 at ef 256 (target >= 0.995).
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, exact_top10, loadavg, qps_at_recall, recall_at_10, remove_database  # noqa: E402

M, EFC, K = 16, 100, 10
EFS = (10, 16, 24, 32, 64, 128, 256, 512)
REFINE = 4


def files_on_disk(path):
    """{file name: bytes} of the database at PATH: its data file, log, graph
    directory and its own directory, whichever exist."""
    out = {}
    for suffix in ("", ".kelv", ".wal", ".segments"):
        p = path + suffix
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                for n in names:
                    f = os.path.join(root, n)
                    out[os.path.relpath(f, os.path.dirname(path))] = os.path.getsize(f)
        elif os.path.exists(p):
            out[os.path.basename(p)] = os.path.getsize(p)
    return out


class KelvaraDb:
    def __init__(self, sq8, directory):
        self.sq8 = sq8
        self.name = "kelvara SQ8" if sq8 else "kelvara float"
        self.path = os.path.join(directory, "sq8" if sq8 else "float")

    def build(self, base):
        import kelvara
        remove_database(self.path)
        db = kelvara.open(self.path, dimensions=base.shape[1], m=M, ef_construction=EFC,
                          quantization="sq8" if self.sq8 else None)
        db.set(ids=[str(i) for i in range(len(base))], vectors=base)
        db.search(base[0], K)  # the graph is complete
        db.flush()
        db.close()
        t0 = time.perf_counter()
        self.db = kelvara.open(self.path)
        self.db.search(base[0], K)
        self.reopen_s = time.perf_counter() - t0
        self.files = files_on_disk(self.path)

    def run(self, queries, ef):
        search = self.db.search
        return [[int(h["id"]) for h in search(q, K, ef=ef)] for q in queries]


class Hnswlib:
    name = "hnswlib float"

    def build(self, base):
        import hnswlib
        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), M=M, ef_construction=EFC, random_seed=42)
        self.index.add_items(base, np.arange(len(base)))
        self.index.set_num_threads(1)

    def run(self, queries, ef):
        self.index.set_ef(ef)
        knn = self.index.knn_query
        return [knn(q, k=K)[0][0].tolist() for q in queries]


class Faiss:
    def __init__(self, kind):
        self.kind = kind
        self.name = {"flat": "faiss float", "sq8": "faiss SQ8", "sq8+refine": "faiss SQ8+refine"}[kind]

    def build(self, base):
        import faiss
        d = base.shape[1]
        if self.kind == "flat":
            self.hnsw = faiss.IndexHNSWFlat(d, M)
        else:
            self.hnsw = faiss.IndexHNSWSQ(d, faiss.ScalarQuantizer.QT_8bit, M)
        self.hnsw.hnsw.efConstruction = EFC
        if self.kind != "flat":
            self.hnsw.train(base)
        self.index = self.hnsw
        if self.kind == "sq8+refine":
            # Adds to both: the SQ8 graph and the flat vectors it reranks by.
            self.index = faiss.IndexRefineFlat(self.hnsw)
            self.index.k_factor = REFINE
        self.index.add(base)
        faiss.omp_set_num_threads(1)

    def run(self, queries, ef):
        self.hnsw.hnsw.efSearch = ef
        search = self.index.search
        return [search(q.reshape(1, -1), K)[1][0].tolist() for q in queries]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "glosses384"))
    ap.add_argument("--n", type=int, default=0, help="first N base rows (0: all)")
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default="", help="where the kelvara databases go (default: a temporary directory)")
    args = ap.parse_args()
    tmp = None
    if not args.dir:
        tmp = tempfile.TemporaryDirectory(prefix="sq8_compare_")
        args.dir = tmp.name

    base = np.ascontiguousarray(np.load(args.data + ".base.npy").astype(np.float32))
    if args.n:
        base = np.ascontiguousarray(base[:args.n])
    queries = np.ascontiguousarray(np.load(args.data + ".query.npy").astype(np.float32)[:args.queries])
    gt = exact_top10(base, queries, "l2")
    print(f"{args.data}: {len(base)} x {base.shape[1]}, {len(queries)} queries, recall@{K} vs exact L2; "
          f"M {M}, ef_construction {EFC}; load {loadavg()}")

    kelvara_dbs = [KelvaraDb(False, args.dir), KelvaraDb(True, args.dir)]
    systems = kelvara_dbs + [Hnswlib(), Faiss("flat"), Faiss("sq8"), Faiss("sq8+refine")]
    for s in systems:
        t0 = time.perf_counter()
        s.build(base)
        print(f"  build {s.name:18s} {time.perf_counter() - t0:7.1f} s")

    print("\nFiles on disk after a flush, close and reopen:")
    print("| file | kelvara float | kelvara SQ8 |\n|---|---|---|")
    flt_files, sq8_files = kelvara_dbs[0].files, kelvara_dbs[1].files

    def kind(name):
        # segment_3.bin and mutable_7.bin differ between the two by number only.
        base_name = os.path.basename(name)
        for prefix in ("segment_", "mutable_"):
            if base_name.startswith(prefix):
                return os.path.join(os.path.dirname(name).split(".", 1)[-1], prefix + "*.bin")
        return name.split(".", 1)[-1] if "." in name else "(directory)/" + base_name
    by_kind = {}
    for col, files in ((0, flt_files), (1, sq8_files)):
        for name, size in files.items():
            by_kind.setdefault(kind(name), [0, 0])[col] += size
    for k in sorted(by_kind):
        f, q = by_kind[k]
        print(f"| {k} | {f:,} | {q:,} |")
    flt_total, sq8_total = sum(flt_files.values()), sum(sq8_files.values())
    size_ratio = sq8_total / flt_total
    print(f"| total | {flt_total:,} | {sq8_total:,} |")
    print(f"SQ8 files / float files: {size_ratio:.3f}x (target <= 1.05x{'' if size_ratio <= 1.05 else ', MISSED'})")
    print("reopen + first query: " + ", ".join(f"{db.name} {1e3 * db.reopen_s:.0f} ms" for db in kelvara_dbs))

    curves = {s.name: [] for s in systems}
    print(f"\n{'ef':>5s}  " + "  ".join(f"{s.name:>22s}" for s in systems))
    for ef in EFS:
        best = {s.name: None for s in systems}
        for _ in range(args.reps):
            for s in systems:
                t0 = time.perf_counter()
                found = s.run(queries, ef)
                dt = time.perf_counter() - t0
                if best[s.name] is None or dt < best[s.name][0]:
                    best[s.name] = (dt, recall_at_10(found, gt))
        cells = []
        for s in systems:
            dt, rec = best[s.name]
            curves[s.name].append({"recall": rec, "qps": len(queries) / dt})
            cells.append(f"{rec:.4f} / {len(queries) / dt:7,.0f}")
        print(f"{ef:5d}  " + "  ".join(f"{c:>22s}" for c in cells))
    print("  (recall@10 / QPS, one query at a time)")

    for target in (0.95, 0.99):
        print(f"\nQPS at recall {target}:")
        at = {}
        for s in systems:
            q, mark = qps_at_recall(curves[s.name], target)
            at[s.name] = q
            print(f"  {s.name:18s} " + (f"{mark}{q:,.0f}" if q else "not reached"))
        flt, sq8 = at["kelvara float"], at["kelvara SQ8"]
        if flt and sq8:
            r = sq8 / flt
            print(f"  kelvara SQ8 / kelvara float: {r:.2f}x (target >= 1.0x{'' if r >= 1.0 else ', MISSED'})")
        for peer in ("hnswlib float", "faiss SQ8+refine"):
            if sq8 and at[peer]:
                print(f"  kelvara SQ8 / {peer}: {sq8 / at[peer]:.2f}x")
    r256 = curves["kelvara SQ8"][EFS.index(256)]["recall"]
    print(f"kelvara SQ8 recall@10 at ef 256: {r256:.4f} (target >= 0.995)")
    print(f"load {loadavg()}")
    for db in kelvara_dbs:
        db.db.close()
        remove_database(db.path)
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
