#!/usr/bin/env python3
"""Reads beside writes, through the Python module, in one run:

  searches   p50 / p99 / slowest of vector, filtered (10 % pass), text and
             hybrid searches, idle and while another thread writes lists of
             --list (10,000) records into the N x 128 database (vector and
             filtered) or lists of --text-list (1,000) records with text into
             a database of --text-docs (64,000) WordNet glosses (text and
             hybrid); idle and busy alternate round by round, and the busy
             p99 is printed as a ratio to the idle p99 (target <= 3x), and
             the longest busy search against 20 ms (a list is applied in
             one exclusive section, which is all a search waits for).
  writes     --writes (1,000) single durable writes (set(id, vector) on the
             database on disk) into the N database: rate, p50, p99, slowest
             and the first write after the load, beside hnswlib add_items of
             one vector + an fsync of a small log file per write (alternating
             rounds; targets: rate >= 1.0x, slowest <= 50 ms).
  threads    the same number of single writes from 4 writer threads against
             1 (rate ratio; target >= 2.5x); then single writes from 4 writer
             threads while 4 reader threads search (write p50 beside the
             one-thread p50).

Every figure comes with the machine load (/proc/loadavg). Databases live in
--dir and are removed at the end.

  python3 bench/concurrency_compare.py [--data PREFIX] [--n 1000000] [--rounds 3]
  python3 bench/concurrency_compare.py --quick        # 100k x 128, 16k texts, 1 round
"""
import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (DATA_DIR, HnswlibIndex, alternating, ensure_data, glosses, kelvara_origin,  # noqa: E402
                    latency_ms, load_set, loadavg, near_rows, pin, ratio, timed, versions, word_queries)

FILTER = {"c": {"$lt": 10}}  # 10 % of the records


class Writer(threading.Thread):
    """Writes lists with WRITE(list_index) until stopped; counts them."""

    def __init__(self, write):
        super().__init__(daemon=True)
        self.write = write
        self.stop = threading.Event()
        self.started_writing = threading.Event()
        self.lists = 0
        self.seconds = []
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                self.started_writing.set()
                secs, _ = timed(self.write, self.lists)
                self.seconds.append(secs)
                self.lists += 1
        except BaseException as e:  # reported by the main thread
            self.error = e
            self.started_writing.set()


def search_latencies(search, queries, least=None, until=None):
    """Latency of each search over QUERIES (cycled), until at least LEAST
    searches (default: one pass over QUERIES) ran and UNTIL() (if given) holds."""
    out = []
    i = 0
    least = len(queries) if least is None else least
    while len(out) < least or (until is not None and not until()):
        q = queries[i % len(queries)]
        t0 = time.perf_counter()
        search(q)
        out.append(time.perf_counter() - t0)
        i += 1
    return out


def section_searches(a, vdb, tdb, queries, texts, rows, text_rows):
    kinds = {
        "vector": (vdb, lambda i: vdb.search(queries[i], 10)),
        "filtered": (vdb, lambda i: vdb.search(queries[i], 10, filter=FILTER)),
        "text": (tdb, lambda i: tdb.search_text(texts[i], 10)),
        "hybrid": (tdb, lambda i: tdb.search_hybrid(queries[i], texts[i], k=10)),
    }
    serial = [0]

    def write_vectors(j):
        s = serial[0]
        serial[0] += 1
        vdb.set(ids=[f"v{s}_{x}" for x in range(len(rows))], vectors=rows,
                metadatas=[{"c": x % 100} for x in range(len(rows))])

    def write_texts(j):
        s = serial[0]
        serial[0] += 1
        tdb.set([dict(item, id=f"t{s}_{x}") for x, item in enumerate(text_rows)])

    idx = list(range(len(queries)))
    result = {k: {"idle": [], "busy": [], "lists": 0, "list_seconds": []} for k in kinds}
    for r in range(a.rounds):
        for kind, (db, search) in kinds.items():
            for phase in alternating(["idle", "busy"], r):
                if phase == "idle":
                    result[kind]["idle"] += search_latencies(search, idx)
                    continue
                w = Writer(write_vectors if db is vdb else write_texts)
                w.start()
                w.started_writing.wait()
                time.sleep(0.01)  # the list is under way
                # As many searches as fit while the writer writes its lists: a
                # search that waits for whole lists cannot stretch the phase.
                lat = search_latencies(search, idx, least=1, until=lambda: w.lists >= a.busy_lists or w.error)
                w.stop.set()
                w.join()
                if w.error:
                    raise w.error
                result[kind]["busy"] += lat
                result[kind]["lists"] += w.lists
                result[kind]["list_seconds"] += w.seconds
        print(f"  searches round {r + 1} done; load {loadavg()}", file=sys.stderr, flush=True)
    print(f"\nsearch latency, idle against while another thread writes (load {loadavg()}); "
          f"{len(queries)} queries a phase, {a.rounds} round(s), idle and busy alternating")
    print("| search | while writing | idle p50 / p99 / max ms | busy p50 / p99 / max ms | busy p99 / idle p99 "
          "| target | longest busy search, target <= 20 ms |")
    print("|---|---|---|---|---|---|---|")
    for kind, res in result.items():
        i, b = latency_ms(res["idle"]), latency_ms(res["busy"])
        what = (f"lists of {a.list:,} into {a.n:,}" if kinds[kind][0] is vdb
                else f"lists of {a.text_list:,} with text into {a.text_docs:,}")
        per_list = np.median(res["list_seconds"]) if res["list_seconds"] else float("nan")
        r = ratio(b["p99"], i["p99"])
        print(f"| {kind} | {what} ({res['lists']} lists, {per_list:.2f} s each; {len(res['busy'])} searches) | {i['p50']:.2f} / {i['p99']:.2f} / "
              f"{i['max']:.1f} | {b['p50']:.2f} / {b['p99']:.2f} / {b['max']:.1f} | {r:.2f}x | "
              f"<= 3x{'' if r <= 3 else ' MISSED'} | {b['max']:.1f} ms{'' if b['max'] <= 20 else ' MISSED'} |",
              flush=True)


def section_writes(a, vdb, base, writes_rows):
    """Single durable writes: kelvara set() against hnswlib add_items + fsync."""
    peer = HnswlibIndex(base.shape[1], len(base) + a.rounds * a.writes + 10)
    t, _ = timed(peer.add, base, 0)
    print(f"  hnswlib index of {len(base):,} built in {t:.1f} s; load {loadavg()}", file=sys.stderr, flush=True)
    work = tempfile.mkdtemp(prefix="kelvara-fsync-", dir=a.dir)
    log = open(os.path.join(work, "log"), "ab")
    res = {"kelvara": [], "hnswlib": []}
    loads = []
    first = None
    next_label = len(base)
    try:
        for r in range(a.rounds):
            for engine in alternating(["kelvara", "hnswlib"], r):
                loads.append(loadavg())
                lat = []
                for j, row in enumerate(writes_rows):
                    if engine == "kelvara":
                        t0 = time.perf_counter()
                        vdb.set(f"s{r}_{j}", row)
                        lat.append(time.perf_counter() - t0)
                    else:
                        t0 = time.perf_counter()
                        peer.add_synced(row, next_label, log)
                        lat.append(time.perf_counter() - t0)
                        next_label += 1
                if engine == "kelvara" and first is None:
                    first = lat[0]
                res[engine].append(lat)
    finally:
        log.close()
        shutil.rmtree(work, ignore_errors=True)
        del peer
    print(f"\n{a.writes} single durable writes into {len(base):,} x {base.shape[1]}, {a.rounds} round(s) "
          f"alternating (load {', '.join(loads)})")
    print("| | writes/s | p50 ms | p99 ms | slowest ms |\n|---|---|---|---|---|")
    rates = {}
    for engine, label in (("kelvara", "kelvara set(id, vector), on disk"),
                          ("hnswlib", "hnswlib add_items + fsync of a small file")):
        lat = [x for rnd in res[engine] for x in rnd]
        rates[engine] = len(lat) / sum(lat)
        s = latency_ms(lat)
        print(f"| {label} | {rates[engine]:,.0f} | {s['p50']:.2f} | {s['p99']:.2f} | {s['max']:.1f} |")
    slowest = latency_ms([x for rnd in res["kelvara"] for x in rnd])["max"]
    r = rates["kelvara"] / rates["hnswlib"]
    print(f"kelvara / hnswlib rate: {r:.2f}x (target >= 1.0x{'' if r >= 1.0 else ', MISSED'}); slowest kelvara write "
          f"{slowest:.1f} ms (target <= 50 ms{'' if slowest <= 50 else ', MISSED'}); first write after the load "
          f"{1e3 * first:.1f} ms", flush=True)


def threaded_writes(db, rows, threads, prefix):
    """ROWS written one set() at a time, split over THREADS threads: (seconds, latencies)."""
    lat = [[] for _ in range(threads)]

    def work(t):
        for j in range(t, len(rows), threads):
            t0 = time.perf_counter()
            db.set(f"{prefix}{j}", rows[j])
            lat[t].append(time.perf_counter() - t0)

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    t0 = time.perf_counter()
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    return time.perf_counter() - t0, [x for part in lat for x in part]


def section_threads(a, vdb, writes_rows, queries):
    secs = {1: [], 4: []}
    one_lat = []
    loads = []
    for r in range(a.rounds):
        for threads in alternating([1, 4], r):
            loads.append(loadavg())
            s, lat = threaded_writes(vdb, writes_rows, threads, f"m{r}_{threads}_")
            secs[threads].append(s)
            if threads == 1:
                one_lat += lat
    rate1 = len(writes_rows) / np.median(secs[1])
    rate4 = len(writes_rows) / np.median(secs[4])
    r = rate4 / rate1
    print(f"\nsingle durable writes from several threads, {len(writes_rows)} a run, {a.rounds} round(s) alternating "
          f"(load {', '.join(loads)})")
    print(f"4 writer threads {rate4:,.0f}/s against 1 writer thread {rate1:,.0f}/s: {r:.2f}x "
          f"(target >= 2.5x{'' if r >= 2.5 else ', MISSED'})")

    # 4 writers and 4 readers at once.
    stop = threading.Event()
    reads = [[] for _ in range(4)]

    def reader(t):
        i = t
        while not stop.is_set():
            t0 = time.perf_counter()
            vdb.search(queries[i % len(queries)], 10)
            reads[t].append(time.perf_counter() - t0)
            i += 4

    pool = [threading.Thread(target=reader, args=(t,)) for t in range(4)]
    load_before = loadavg()
    for th in pool:
        th.start()
    secs, wlat = threaded_writes(vdb, writes_rows, 4, "rw_")
    stop.set()
    for th in pool:
        th.join()
    w, one, rd = latency_ms(wlat), latency_ms(one_lat), latency_ms([x for p in reads for x in p])
    print(f"4 writer + 4 reader threads (load {load_before} -> {loadavg()}): writes p50 {w['p50']:.2f} ms "
          f"(p99 {w['p99']:.2f}, slowest {w['max']:.1f}; one writer alone p50 {one['p50']:.2f} ms: "
          f"{ratio(w['p50'], one['p50']):.2f}x), {len(writes_rows) / secs:,.0f} writes/s; searches p50 "
          f"{rd['p50']:.2f} ms, p99 {rd['p99']:.2f} ms ({rd['n']} searches)", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a laptop size: 100k x 128, 16k texts, 300 writes, 1 round")
    ap.add_argument("--data", help="PREFIX of the vectors (default bench/data/synth1m, quick synth100k)")
    ap.add_argument("--n", type=int, help="records of the vector database (default 1,000,000)")
    ap.add_argument("--text-docs", type=int, help="records of the text database (default 64,000)")
    ap.add_argument("--list", type=int, default=10000, help="records per list the writer thread writes")
    ap.add_argument("--text-list", type=int, default=1000, help="records with text per list")
    ap.add_argument("--busy-lists", type=int, default=2, help="lists written while each busy phase searches")
    ap.add_argument("--writes", type=int, help="single writes per run (default 1,000)")
    ap.add_argument("--queries", type=int, default=500, help="searches per idle phase")
    ap.add_argument("--rounds", type=int, help="alternating rounds (default 3, quick 1)")
    ap.add_argument("--sections", default="writes,threads,searches")
    ap.add_argument("--dir", default=tempfile.gettempdir(), help="where the databases go")
    ap.add_argument("--pin", default="", help="cores to run on, e.g. 4-7")
    a = ap.parse_args()
    quick = a.quick
    a.n = a.n or (100_000 if quick else 1_000_000)
    a.data = a.data or os.path.join(DATA_DIR, "synth100k" if quick else "synth1m")
    a.text_docs = a.text_docs or (16_000 if quick else 64_000)
    a.writes = a.writes or (300 if quick else 1000)
    a.rounds = a.rounds or (1 if quick else 3)
    pin(a.pin)
    import kelvara

    ensure_data(a.data, a.n)
    base, queries = load_set(a.data, a.n, a.queries)
    n, d = base.shape
    sections = a.sections.split(",")
    print(f"concurrency: {n:,} x {d} on disk (M 16, ef_construction 200), {a.text_docs:,} texts; "
          f"{len(os.sched_getaffinity(0))} cores; {kelvara_origin()}; {versions(['hnswlib'])}; load {loadavg()}",
          flush=True)
    work = tempfile.mkdtemp(prefix="kelvara-concurrency-", dir=a.dir)
    a.dir = work
    try:
        vpath = os.path.join(work, "vectors")
        vdb = kelvara.open(vpath, dimensions=d, m=16, ef_construction=200)
        t, _ = timed(vdb.set, ids=[str(i) for i in range(n)], vectors=base,
                     metadatas=[{"c": i % 100} for i in range(n)])
        f, _ = timed(vdb.flush)
        print(f"loaded {n:,} in one set() in {t:.1f} s, flush {f:.1f} s; load {loadavg()}", flush=True)
        writes_rows = near_rows(base, a.writes, 3)
        if "writes" in sections:
            section_writes(a, vdb, base, writes_rows)
        if "threads" in sections:
            section_threads(a, vdb, writes_rows, queries)
        if "searches" in sections:
            corpus = glosses()
            texts = corpus[: a.text_docs]
            tpath = os.path.join(work, "texts")
            tdb = kelvara.open(tpath, dimensions=d)
            t0 = time.perf_counter()
            for s in range(0, len(texts), 10000):
                tdb.set([{"id": f"g{i}", "vector": base[i % n], "text": texts[i], "metadata": {"lang": i % 4}}
                         for i in range(s, min(len(texts), s + 10000))])
            tdb.flush()
            print(f"text database: {len(texts):,} glosses in {time.perf_counter() - t0:.1f} s; load {loadavg()}",
                  flush=True)
            qtexts = word_queries(corpus, len(queries), seed=5)
            rows = near_rows(base, a.list, 4)
            more = corpus[a.text_docs:] or corpus
            trows = near_rows(base, a.text_list, 5)
            text_rows = [{"vector": trows[x], "text": more[x % len(more)], "metadata": {"lang": x % 4}}
                         for x in range(a.text_list)]
            for db in (vdb, tdb):  # warm
                db.search(queries[0], 10)
            tdb.search_text(qtexts[0], 10)
            section_searches(a, vdb, tdb, queries, qtexts, rows, text_rows)
            tdb.close()
        vdb.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load at the end {loadavg()}")


if __name__ == "__main__":
    main()
