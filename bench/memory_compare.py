#!/usr/bin/env python3
"""Memory, files and reopen, through the Python module, beside hnswlib and
faiss in the same run. Each measurement runs in a fresh process.

  load       one-call load of N x D (set(ids=, vectors=) then close(); hnswlib
             add_items + save_index; faiss add + write_index): peak resident
             size (VmHWM, the data set's own array included for every
             engine), seconds, bytes on disk. Float and SQ8 databases.
  reopen     open + first query, files warm in the page cache and cold
             (evicted with posix_fadvise DONTNEED), alternating rounds; then
             1,000 searches at ef 64: resident size (VmRSS, RssAnon, RssFile)
             and recall@10.
  curve      recall@10 and QPS of single searches over ef 32..512 for the
             float and SQ8 databases and hnswlib (reopened, warm): QPS at
             recall 0.95 and 0.99, SQ8 recall at ef 256.
  flush      a one-call load of --flush-n (200,000), close, reopen, 100
             single writes, then the first flush(): its seconds beside
             hnswlib's save_index + fsync of the same N.
  compact    delete 10 % of the float database, compact(): recall@10 at
             ef 64 beside a fresh build over the remaining records.

  python3 bench/memory_compare.py [--data PREFIX] [--n 1000000] [--rounds 3]
      [--sections load,reopen,curve,flush,compact] [--dir DIR] [--pin 4-7]

Every index uses M 16 and ef_construction --efc (default 100, kelvara's).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (DATA_DIR, alternating, cores, ensure_data, exact_top10, kelvara_origin,  # noqa: E402
                    load_set, loadavg, peak_rss_mib, pin, proc_field, qps_at_recall, ratio, recall_at_10,
                    remove_database, rss_mib, run_json, truth10, versions)

M = 16
EFS = (32, 64, 128, 256, 512)
# ef_construction of every index (--efc; kelvara's default unless told).
EFC = [100]
REOPEN_EF = 64
REOPEN_SEARCHES = 1000
FLUSH_WRITES = 100
ENGINES = ("float", "sq8", "hnswlib", "faiss")


def memory():
    """Resident figures of this process now, in MiB."""
    status = "/proc/self/status"
    return {"rss": rss_mib(), "anon": proc_field(status, "RssAnon:") / 1024,
            "file": proc_field(status, "RssFile:") / 1024, "peak": peak_rss_mib()}


def files_of(engine, path):
    """The paths an engine's index occupies on disk."""
    if engine in ("float", "sq8"):
        return [path + s for s in ("", ".kelv", ".wal", ".segments") if os.path.exists(path + s)]
    return [path] if os.path.exists(path) else []


def disk_bytes(paths):
    total = 0
    for p in paths:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                total += sum(os.path.getsize(os.path.join(root, n)) for n in names)
        else:
            total += os.path.getsize(p)
    return total


def evict(paths):
    """Drops the clean pages of every file under PATHS from the page cache."""
    for p in paths:
        walk = os.walk(p) if os.path.isdir(p) else [(os.path.dirname(p), [], [os.path.basename(p)])]
        for root, _, names in walk:
            for n in names:
                fd = os.open(os.path.join(root, n), os.O_RDONLY)
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)


def ids_of(n, first=0):
    return [str(i) for i in range(first, first + n)]


# ---- children --------------------------------------------------------------------

def open_kelvara(engine, path, d):
    import kelvara
    return kelvara.open(path, dimensions=d, m=M, ef_construction=EFC[0],
                        quantization="sq8" if engine == "sq8" else None)


def child_load(a):
    base, _ = load_set(a.data, a.n, 1)
    d = base.shape[1]
    t0 = time.perf_counter()
    if a.engine in ("float", "sq8"):
        db = open_kelvara(a.engine, a.path, d)
        db.set(ids=ids_of(len(base)), vectors=base)
        db.close()
    elif a.engine == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="l2", dim=d)
        index.init_index(max_elements=len(base), M=M, ef_construction=EFC[0], random_seed=42)
        index.add_items(base, np.arange(len(base)), num_threads=cores())
        index.save_index(a.path)
    else:
        import faiss
        faiss.omp_set_num_threads(cores())
        index = faiss.IndexHNSWFlat(d, M)
        index.hnsw.efConstruction = EFC[0]
        index.add(base)
        faiss.write_index(index, a.path)
    seconds = time.perf_counter() - t0
    return {"seconds": seconds, "peak_mib": peak_rss_mib(), "bytes": disk_bytes(files_of(a.engine, a.path))}


class Opened:
    """One engine's index reopened from its files: search(q, ef) gives ids."""

    def __init__(self, engine, path, d, n):
        self.engine = engine
        if engine in ("float", "sq8"):
            import kelvara
            self.db = kelvara.open(path)
            self.search = lambda q, ef, k=10: [int(h["id"]) for h in self.db.search(q, k, ef=ef)]
        elif engine == "hnswlib":
            import hnswlib
            self.index = hnswlib.Index(space="l2", dim=d)
            self.index.load_index(path, max_elements=n)

            def search(q, ef, k=10):
                self.index.set_ef(max(ef, k))
                return self.index.knn_query(q, k=k, num_threads=1)[0][0].tolist()
            self.search = search
        else:
            import faiss
            faiss.omp_set_num_threads(1)
            self.index = faiss.read_index(path)

            def search(q, ef, k=10):
                self.index.hnsw.efSearch = max(ef, k)
                return self.index.search(q[None, :], k)[1][0].tolist()
            self.search = search


def child_reopen(a):
    _, queries = load_set(a.data, 1, REOPEN_SEARCHES)
    gt = np.load(a.gt) if a.gt else None
    # The engine's module is imported before the clock starts: the open is timed, not the import.
    __import__({"float": "kelvara", "sq8": "kelvara"}.get(a.engine, a.engine))
    if a.cold:
        evict(files_of(a.engine, a.path))
    before = memory()
    t0 = time.perf_counter()
    opened = Opened(a.engine, a.path, queries.shape[1], a.n)
    opened.search(queries[0], REOPEN_EF)
    seconds = time.perf_counter() - t0
    after_open = memory()
    found = [opened.search(q, REOPEN_EF) for q in queries]
    after = memory()
    return {"seconds": seconds, "before": before, "after_open": after_open, "after_searches": after,
            "recall": recall_at_10(found, gt) if gt is not None else None}


def child_curve(a):
    _, queries = load_set(a.data, 1, a.queries)
    gt = np.load(a.gt)
    opened = Opened(a.engine, a.path, queries.shape[1], a.n)
    for q in queries[:100]:
        opened.search(q, EFS[-1])
    curve = []
    for ef in EFS:
        t0 = time.perf_counter()
        found = [opened.search(q, ef) for q in queries]
        curve.append({"ef": ef, "qps": len(queries) / (time.perf_counter() - t0), "recall": recall_at_10(found, gt)})
    return {"curve": curve}


def child_flush(a):
    base, _ = load_set(a.data, a.flush_n + 2 * FLUSH_WRITES, 1)
    load, extra = base[:a.flush_n], base[a.flush_n:]
    d = base.shape[1]
    if a.engine == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="l2", dim=d)
        index.init_index(max_elements=len(load), M=M, ef_construction=EFC[0], random_seed=42)
        index.add_items(load, np.arange(len(load)), num_threads=cores())
        t0 = time.perf_counter()
        index.save_index(a.path)
        fd = os.open(a.path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        return {"seconds": time.perf_counter() - t0}
    db = open_kelvara("float", a.path, d)
    db.set(ids=ids_of(len(load)), vectors=load)
    db.close()
    import kelvara
    db = kelvara.open(a.path)
    for i in range(FLUSH_WRITES):
        db.set(str(a.flush_n + i), extra[i])
    t0 = time.perf_counter()
    db.flush()
    first = time.perf_counter() - t0
    for i in range(FLUSH_WRITES, 2 * FLUSH_WRITES):
        db.set(str(a.flush_n + i), extra[i])
    t0 = time.perf_counter()
    db.flush()
    second = time.perf_counter() - t0
    db.close()
    return {"seconds": first, "second_seconds": second}


def child_compact(a):
    base, queries = load_set(a.data, a.n, a.queries)
    gt = np.load(a.gt)
    keep = np.load(a.keep)
    d = base.shape[1]
    db = open_kelvara("float", a.path, d)
    if a.engine == "fresh":
        db.set(ids=[str(i) for i in keep], vectors=np.ascontiguousarray(base[keep]))
        seconds = 0.0
    else:
        db.set(ids=ids_of(len(base)), vectors=base)
        dead = np.setdiff1d(np.arange(len(base)), keep)
        db.delete([str(i) for i in dead])
        t0 = time.perf_counter()
        db.compact()
        seconds = time.perf_counter() - t0
    found = [[int(h["id"]) for h in db.search(q, 10, ef=REOPEN_EF)] for q in queries]
    db.close()
    # Ground truth holds positions in `keep`; map the ids found to them.
    position = {int(v): i for i, v in enumerate(keep)}
    return {"recall": recall_at_10([[position[i] for i in f if i in position] for f in found], gt),
            "compact_seconds": seconds}


CHILDREN = {"load": child_load, "reopen": child_reopen, "curve": child_curve, "flush": child_flush,
            "compact": child_compact}


# ---- parent ----------------------------------------------------------------------

def child(a, mode, engine, path, **extra):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", mode, "--engine", engine, "--path", path,
           "--data", a.data, "--n", str(a.n), "--efc", str(a.efc), "--queries", str(a.queries), "--flush-n", str(a.flush_n)]
    for k, v in extra.items():
        if v is True:
            cmd.append("--" + k)
        elif v is not None and v is not False:
            cmd += ["--" + k, str(v)]
    return run_json(cmd)


def remove(engine, path):
    if engine in ("float", "sq8", "compact", "fresh"):
        remove_database(path)
    elif os.path.exists(path):
        os.remove(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth1m"))
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--flush-n", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sections", default="load,reopen,curve,flush,compact")
    ap.add_argument("--efc", type=int, default=100, help="ef_construction of every index")
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--pin", default="")
    ap.add_argument("--child", choices=sorted(CHILDREN))
    ap.add_argument("--engine")
    ap.add_argument("--path")
    ap.add_argument("--gt")
    ap.add_argument("--keep")
    ap.add_argument("--cold", action="store_true")
    a = ap.parse_args()
    EFC[0] = a.efc
    if a.child:
        print(json.dumps(CHILDREN[a.child](a)))
        return
    pin(a.pin)
    ensure_data(a.data, a.n)
    sections = set(a.sections.split(","))
    work = tempfile.mkdtemp(prefix="kelvara-memory-", dir=a.dir)
    paths = {e: os.path.join(work, e) for e in ENGINES}
    print(f"# {kelvara_origin()}; {versions(['hnswlib', 'faiss'])}")
    print(f"# {a.n} x {np.load(a.data + '.base.npy', mmap_mode='r').shape[1]}, M {M}, ef_construction {a.efc}, "
          f"{cores()} cores, load {loadavg()}")
    try:
        base, queries = load_set(a.data, a.n, a.queries)
        gt_path = os.path.join(work, "gt.npy")
        np.save(gt_path, truth10(a.data, base, queries, cache_dir=work))
        del base

        if not sections & {"load", "reopen", "curve"}:
            to_load = ()
        else:
            to_load = ENGINES
        loaded = {e: child(a, "load", e, paths[e]) for e in to_load}
        if loaded:
            print("\n## load in one call")
            print("| engine | seconds | peak MiB | bytes on disk | peak / hnswlib | disk / float |")
            print("|---|---|---|---|---|---|")
        for e in to_load:
            r = loaded[e]
            print(f"| {e} | {r['seconds']:.1f} | {r['peak_mib']:.0f} | {r['bytes'] / 2**20:.1f} MiB "
                  f"| {ratio(r['peak_mib'], loaded['hnswlib']['peak_mib']):.2f}x "
                  f"| {ratio(r['bytes'], loaded['float']['bytes']):.2f}x |")
        print(f"# load {loadavg()}")

        if "reopen" in sections:
            rows = {(e, c): [] for e in ENGINES for c in (False, True)}
            for r in range(a.rounds):
                for e in alternating(ENGINES, r):
                    for cold in (False, True):
                        rows[(e, cold)].append(child(a, "reopen", e, paths[e], gt=gt_path, cold=cold))
            print("\n## reopen + first query (best of rounds), then 1,000 searches at ef 64 (last round)")
            print("| engine | warm s | cold s | RSS after open | RSS after searches | anon | file | recall | "
                  "RSS / hnswlib | warm / faiss | cold / faiss |")
            print("|---|---|---|---|---|---|---|---|---|---|---|")
            best = {k: min(x["seconds"] for x in v) for k, v in rows.items()}
            for e in ENGINES:
                last = rows[(e, False)][-1]
                m = last["after_searches"]
                ref = rows[("hnswlib", False)][-1]["after_searches"]["rss"]
                print(f"| {e} | {best[(e, False)]:.2f} | {best[(e, True)]:.2f} | {last['after_open']['rss']:.0f} "
                      f"| {m['rss']:.0f} | {m['anon']:.0f} | {m['file']:.0f} | {last['recall']:.4f} "
                      f"| {ratio(m['rss'], ref):.2f}x | {ratio(best[(e, False)], best[('faiss', False)]):.2f}x "
                      f"| {ratio(best[(e, True)], best[('faiss', True)]):.2f}x |")
            print("# SQ8 resident after searches / float: "
                  f"{ratio(rows[('sq8', False)][-1]['after_searches']['rss'], rows[('float', False)][-1]['after_searches']['rss']):.2f}x"
                  f"; load {loadavg()}")

        if "curve" in sections:
            curves = {e: child(a, "curve", e, paths[e], gt=gt_path)["curve"] for e in ("float", "sq8", "hnswlib")}
            print("\n## recall@10 / QPS of single searches (warm)")
            print("| ef | " + " | ".join(f"{e} recall | {e} QPS" for e in curves) + " |")
            print("|---|" + "---|---|" * len(curves))
            for i, ef in enumerate(EFS):
                print(f"| {ef} | " + " | ".join(f"{c[i]['recall']:.4f} | {c[i]['qps']:.0f}" for c in curves.values())
                      + " |")
            for target in (0.95, 0.99):
                q = {e: qps_at_recall(c, target) for e, c in curves.items()}
                print(f"# QPS at recall {target}: " + ", ".join(f"{e} {m}{v:.0f}" if v else f"{e} -" for e, (v, m)
                                                               in q.items())
                      + f"; sq8 / float {ratio(q['sq8'][0], q['float'][0]):.2f}x")
            print(f"# load {loadavg()}")

        if "flush" in sections:
            fl = {"float": [], "hnswlib": []}
            for r in range(a.rounds):
                for e in alternating(fl, r):
                    p = os.path.join(work, "flush-" + e)
                    fl[e].append(child(a, "flush", e, p))
                    remove("float" if e == "float" else e, p)
            f = min(x["seconds"] for x in fl["float"])
            h = min(x["seconds"] for x in fl["hnswlib"])
            print(f"\n## first flush after a load of {a.flush_n}, a reopen and {FLUSH_WRITES} writes")
            print(f"kelvara {f * 1000:.1f} ms (next flush {min(x['second_seconds'] for x in fl['float']) * 1000:.1f} ms)"
                  f"; hnswlib save_index + fsync {h * 1000:.1f} ms; ratio {ratio(f, h):.3f}x; load {loadavg()}")

        if "compact" in sections:
            base, queries = load_set(a.data, a.n, a.queries)
            # 10 % of the records, chosen at random (seeded).
            dead = np.random.default_rng(7).choice(len(base), len(base) // 10, replace=False)
            keep = np.setdiff1d(np.arange(len(base)), dead)
            keep_path = os.path.join(work, "keep.npy")
            np.save(keep_path, keep)
            gt_keep = os.path.join(work, "gt_keep.npy")
            np.save(gt_keep, exact_top10(np.ascontiguousarray(base[keep]), queries))
            del base
            out = {}
            for e in ("compact", "fresh"):
                p = os.path.join(work, "c-" + e)
                out[e] = child(a, "compact", e, p, gt=gt_keep, keep=keep_path)
                remove(e, p)
            print("\n## recall@10 at ef 64 after deleting 10 % and compact()")
            print(f"compacted {out['compact']['recall']:.4f} (compact {out['compact']['compact_seconds']:.1f} s), "
                  f"fresh build {out['fresh']['recall']:.4f}, "
                  f"difference {out['fresh']['recall'] - out['compact']['recall']:.4f}; load {loadavg()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
