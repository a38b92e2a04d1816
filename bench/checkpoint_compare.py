#!/usr/bin/env python3
"""Checkpoints, compaction and recovery through the Python module, beside
hnswlib in the same run where it has a counterpart (rounds alternate):

  flush     --writes (1,000) single writes into the N (1M) x 128 database, then
            flush(), beside hnswlib add_items of the same vectors and
            save_index (which does not sync); target <= 0.5x. A thread
            searches meanwhile: its p99 during the flush against idle (target
            <= 3x) and how many searches it completes during the flush (the
            interpreter lock released) against as long idle; another thread
            writes single records meanwhile: the longest any waited.
  small     the same with --small-writes (100) writes into a --small-n
            (200k) database; target <= 0.5x.
  reopen    the first flush() after a one-call load of --small-n (200k)
            records, a close, a reopen and --small-writes (100) single writes,
            beside hnswlib add_items of the same vectors and save_index +
            fsync (target <= 0.1x); each round reopens a fresh copy of the
            loaded files. Also the bytes of graph files the flush wrote (files
            of an inode the directory did not hold before it).
  batches   N records in batches of --batch (10,000) with a flush after every
            batch, against the same load without flushes (target <= 1.2x);
            the first, median and last flush. A thread writes single records
            during the load without flushes: the longest any waited (the
            automatic checkpoints run during that load).
  compact   10 % of the N database deleted, then compact(): its time (target
            <= 15 s at 1M), the slowest search of a thread searching during it
            (target <= 50 ms) and its p99 against idle (target <= 3x), how many
            searches that thread completes during it, the longest wait of a
            thread writing single records during it, and recall@10 after it
            against the exact neighbours among the survivors.
  kill      a child process writes --kill-n (300,000) x 64 records in one
            set() call and is killed with SIGKILL once the call returned;
            then the reopen + first query (target <= 3 s), the first query
            alone, and any warning the reopen gave.
  ingestkill
            a child process loads the N x 128 rows in batches of --batch
            with no flush and is killed with SIGKILL at a random moment inside
            the batch after each of --kill-points (shares of N); then the
            reopen + first query (target <= 10 s) and whether every
            acknowledged batch is there.

Every section prints the load (/proc/loadavg).

  python3 bench/checkpoint_compare.py [--data PREFIX] [--n 1000000] [--rounds 3] [--sections flush,...]
  python3 bench/checkpoint_compare.py --quick          # 100k x 128, 50k small, 50k x 64 killed, 1 round
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (DATA_DIR, HnswlibIndex, alternating, ensure_data, exact_top10, hit_ids, kelvara_origin,  # noqa: E402
                    latency_ms, load_set, loadavg, near_rows, pin, ratio, recall_at_10, remove_database, timed,
                    versions)


class Searcher(threading.Thread):
    """Searches DB in a loop, recording when each search started and ended."""

    def __init__(self, db, queries):
        super().__init__(daemon=True)
        self.db, self.queries = db, queries
        self.stop = threading.Event()
        self.spans = []
        self.error = None

    def run(self):
        i = 0
        try:
            while not self.stop.is_set():
                t0 = time.perf_counter()
                self.db.search(self.queries[i % len(self.queries)], 10)
                self.spans.append((t0, time.perf_counter()))
                i += 1
        except BaseException as e:  # reported by the main thread
            self.error = e


class Writer(threading.Thread):
    """Writes one new record at a time into DB (ids w0, w1, ...; vectors far
    from every record, so searches never find them), recording when each
    write started and ended."""

    def __init__(self, db, dims):
        super().__init__(daemon=True)
        self.db, self.dims = db, dims
        self.stop = threading.Event()
        self.spans = []
        self.ids = []
        self.error = None

    def run(self):
        rng = np.random.default_rng(3)
        try:
            while not self.stop.is_set():
                i = f"w{len(self.ids)}"
                t0 = time.perf_counter()
                self.db.set(i, (rng.random(self.dims, dtype=np.float32) + 1000.0))
                self.spans.append((t0, time.perf_counter()))
                self.ids.append(i)
                time.sleep(0.002)
        except BaseException as e:  # reported by the main thread
            self.error = e


def longest_wait_ms(spans, t0, t1):
    """The longest of SPANS that overlaps [T0, T1], in ms (0 without one)."""
    return max([(e - b) * 1e3 for b, e in spans if e > t0 and b < t1], default=0.0)


def during(db, queries, call, idle_seconds, dims=None):
    """Runs CALL() while another thread searches DB (and, with DIMS, a third
    writes single records), after IDLE_SECONDS of the same searching alone.
    Returns (call seconds, call result, figures)."""
    s = Searcher(db, queries)
    w = Writer(db, dims) if dims else None
    s.start()
    time.sleep(idle_seconds)
    if w:
        w.start()
        time.sleep(0.05)
    t0 = time.perf_counter()
    out = call()
    t1 = time.perf_counter()
    time.sleep(0.05)
    s.stop.set()
    s.join()
    if w:
        w.stop.set()
        w.join()
        if w.error:
            raise w.error
    if s.error:
        raise s.error
    idle = [e - b for b, e in s.spans if e < t0]
    idle_span = (max(e for b, e in s.spans if e < t0) - s.spans[0][0]) if idle else 0.0
    busy = [e - b for b, e in s.spans if e > t0 and b < t1]
    done = sum(1 for b, e in s.spans if b >= t0 and e <= t1)
    idle_rate = len(idle) / idle_span if idle_span else float("nan")
    return t1 - t0, out, {"idle": latency_ms(idle), "busy": latency_ms(busy), "done": done,
                          "expected": idle_rate * (t1 - t0),
                          "write_max": longest_wait_ms(w.spans, t0, t1) if w else float("nan")}


def build(kelvara, path, rows):
    remove_database(path)
    db = kelvara.open(path, dimensions=rows.shape[1], m=16, ef_construction=200)
    t, _ = timed(db.set, ids=[str(i) for i in range(len(rows))], vectors=rows)
    db.flush()
    return db, t


def print_during(label, secs, fig):
    i, b = fig["idle"], fig["busy"]
    r = ratio(b["p99"], i["p99"])
    print(f"| {label} | {secs:.2f} s | {i['p99']:.2f} | {b['p99']:.2f} | {r:.2f}x{'' if r <= 3 else ' MISSED'} | "
          f"{b['max']:.1f} | {fig['done']} of ~{fig['expected']:.0f} | {fig['write_max']:.1f} |")


DURING_HEAD = ("| call | time | idle p99 ms | p99 during ms | ratio (<= 3x) | slowest during ms | "
               "searches another thread completed during it (of as long idle) | longest write during it ms |"
               "\n|---|---|---|---|---|---|---|---|")


def section_flush(a, kelvara, base, queries, n, writes, label):
    rows = base[:n]
    path = os.path.join(a.dir, f"flush{n}")
    db, load_s = build(kelvara, path, rows)
    peer = HnswlibIndex(rows.shape[1], n + a.rounds * writes + 10)
    peer_s, _ = timed(peer.add, rows, 0)
    extra = near_rows(rows, writes, 11)
    ours, theirs, figs, loads = [], [], [], []
    next_label = n
    for r in range(a.rounds):
        for engine in alternating(["kelvara", "hnswlib"], r):
            loads.append(loadavg())
            if engine == "kelvara":
                for j, row in enumerate(extra):
                    db.set(f"f{r}_{j}", row)
                secs, _, fig = during(db, queries, db.flush, a.idle_seconds, rows.shape[1])
                ours.append(secs)
                figs.append(fig)
            else:
                for row in extra:
                    peer.index.add_items(row[None, :], np.array([next_label]), num_threads=1)
                    next_label += 1
                secs, _ = timed(peer.save, path + ".hnswlib.bin")
                theirs.append(secs)
    os.remove(path + ".hnswlib.bin")
    db.close()
    remove_database(path)
    k, h = float(np.median(ours)), float(np.median(theirs))
    r = k / h
    print(f"\n{label}: flush after {writes:,} single writes into {n:,} x {rows.shape[1]} (built in {load_s:.1f} s; "
          f"hnswlib {peer_s:.1f} s), median of {a.rounds} round(s) alternating (load {', '.join(loads)})")
    print(f"kelvara flush() {k:.3f} s (synced), hnswlib save_index {h:.3f} s (not synced): {r:.2f}x "
          f"(target <= 0.5x{'' if r <= 0.5 else ', MISSED'}); rounds {', '.join(f'{x:.3f}' for x in ours)} / "
          f"{', '.join(f'{x:.3f}' for x in theirs)}")
    print(DURING_HEAD)
    for i, fig in enumerate(figs):
        print_during(f"flush() round {i + 1}", ours[i], fig)
    sys.stdout.flush()


def graph_files(path):
    """{name: (inode, bytes)} of the database's graph directory."""
    d = path + ".segments"
    out = {}
    for name in os.listdir(d) if os.path.isdir(d) else []:
        st = os.stat(os.path.join(d, name))
        out[name] = (st.st_ino, st.st_size)
    return out


def copy_database(src, dst):
    """A copy of the database at SRC as DST, synced, as the close that wrote
    SRC left it (else the copy's dirty pages would go out with the next
    flush's first sync)."""
    remove_database(dst)
    for suffix in ("", ".kelv", ".wal", ".segments"):
        p = src + suffix
        if os.path.isdir(p):
            shutil.copytree(p, dst + suffix)
        elif os.path.exists(p):
            shutil.copy2(p, dst + suffix)
    for suffix in ("", ".kelv", ".wal", ".segments"):
        p = dst + suffix
        files = [p] if os.path.isfile(p) else [os.path.join(r, n) for r, _, ns in os.walk(p) for n in ns]
        for f in files:
            fd = os.open(f, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)


def synced_save(peer, path):
    peer.save(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def section_reopen(a, kelvara, base):
    n, writes = a.small_n, a.small_writes
    rows = base[:n]
    loaded = os.path.join(a.dir, f"reopen{n}")
    db, load_s = build(kelvara, loaded, rows)
    db.close()
    peer = HnswlibIndex(rows.shape[1], n + a.rounds * writes + 10)
    peer_s, _ = timed(peer.add, rows, 0)
    extra = near_rows(rows, writes, 13)
    path = os.path.join(a.dir, "reopened")
    ours, theirs, written, loads = [], [], [], []
    next_label = n
    for r in range(a.rounds):
        for engine in alternating(["kelvara", "hnswlib"], r):
            loads.append(loadavg())
            if engine == "kelvara":
                copy_database(loaded, path)
                db = kelvara.open(path)
                for j, row in enumerate(extra):
                    db.set(f"r{r}_{j}", row)
                db.search(rows[0], 10)  # the writes are in the graph
                before = graph_files(path)
                secs, _ = timed(db.flush)
                after = graph_files(path)
                kept = {ino for ino, _ in before.values()}
                written.append(sum(size for ino, size in after.values() if ino not in kept))
                ours.append(secs)
                db.close()
            else:
                for row in extra:
                    peer.index.add_items(row[None, :], np.array([next_label]), num_threads=1)
                    next_label += 1
                secs, _ = timed(synced_save, peer, path + ".hnswlib.bin")
                theirs.append(secs)
    os.remove(path + ".hnswlib.bin")
    remove_database(path)
    remove_database(loaded)
    k, h = float(np.median(ours)), float(np.median(theirs))
    r = k / h
    print(f"\nreopen: first flush() after a one-call load of {n:,} x {rows.shape[1]} (built in {load_s:.1f} s; "
          f"hnswlib {peer_s:.1f} s), a reopen and {writes:,} single writes; median of {a.rounds} round(s) "
          f"alternating (load {', '.join(loads)})")
    print("| | kelvara flush() (synced) | hnswlib save_index + fsync | ratio (<= 0.1x) | graph bytes written |\n"
          "|---|---|---|---|---|")
    for i in range(len(ours)):
        print(f"| round {i + 1} | {1e3 * ours[i]:.1f} ms | {1e3 * theirs[i]:.1f} ms | {ours[i] / theirs[i]:.3f}x | "
              f"{written[i]:,} |")
    print(f"| median | {1e3 * k:.1f} ms | {1e3 * h:.1f} ms | {r:.3f}x{'' if r <= 0.1 else ' MISSED'} | "
          f"{int(np.median(written)):,} |", flush=True)


def load_batches(kelvara, path, rows, batch, flush_each, write_beside=False):
    remove_database(path)
    db = kelvara.open(path, dimensions=rows.shape[1], m=16, ef_construction=200)
    flushes = []
    writer = Writer(db, rows.shape[1]) if write_beside else None
    if writer:
        writer.start()
    t0 = time.perf_counter()
    for s in range(0, len(rows), batch):
        db.set(ids=[str(i) for i in range(s, min(len(rows), s + batch))], vectors=rows[s:s + batch])
        if flush_each:
            flushes.append(timed(db.flush)[0])
    total = time.perf_counter() - t0
    waits = None
    if writer:
        writer.stop.set()
        writer.join()
        if writer.error:
            raise writer.error
        waits = latency_ms([e - b for b, e in writer.spans])
    db.close()
    remove_database(path)
    return total, flushes, waits


def section_batches(a, kelvara, base):
    rows = base[: a.n]
    path = os.path.join(a.dir, "batches")
    res = {True: [], False: []}
    flushes = []
    loads = []
    for r in range(a.rounds):
        for flush_each in alternating([True, False], r):
            loads.append(loadavg())
            total, f, _ = load_batches(kelvara, path, rows, a.batch, flush_each)
            res[flush_each].append(total)
            if f:
                flushes = f
    w, wo = float(np.median(res[True])), float(np.median(res[False]))
    r = w / wo
    print(f"\nloading {len(rows):,} x {rows.shape[1]} in batches of {a.batch:,}, median of {a.rounds} round(s) "
          f"alternating (load {', '.join(loads)})")
    print(f"with a flush after every batch {w:.1f} s, without flushes {wo:.1f} s: {r:.2f}x "
          f"(target <= 1.2x{'' if r <= 1.2 else ', MISSED'}); flushes {len(flushes)}: first {flushes[0]:.3f} s, "
          f"median {np.median(flushes):.3f} s, last {flushes[-1]:.3f} s, total {sum(flushes):.1f} s", flush=True)
    # The automatic checkpoints of a load without flushes, with a thread
    # writing single records beside it (not timed against the above).
    load = loadavg()
    total, _, waits = load_batches(kelvara, path, rows, a.batch, False, write_beside=True)
    print(f"the same load without flushes ({total:.1f} s, load {load}) with a thread writing single records beside "
          f"it: {waits['n']} writes, p50 {waits['p50']:.2f} ms, p99 {waits['p99']:.2f} ms, longest "
          f"{waits['max']:.1f} ms", flush=True)


def section_compact(a, kelvara, base, queries):
    rows = base[: a.n]
    path = os.path.join(a.dir, "compact")
    db, load_s = build(kelvara, path, rows)
    gone = [str(i) for i in range(0, len(rows), 10)]
    del_s, deleted = timed(db.delete, gone)
    # A thread writes single records during compact(): the longest any of
    # them waited for it.
    writer = Writer(db, rows.shape[1])
    span = {}

    def compact():
        writer.start()
        span["start"] = time.perf_counter()
        out = db.compact()
        span["end"] = time.perf_counter()
        return out

    secs, reclaimed, fig = during(db, queries, compact, a.idle_seconds)
    writer.stop.set()
    writer.join()
    if writer.error:
        raise writer.error
    waits = [e - b for b, e in writer.spans if b < span["end"] and e > span["start"]]
    inside = sum(1 for b, e in writer.spans if b >= span["start"] and e <= span["end"])
    db.delete(writer.ids)
    keep = np.setdiff1d(np.arange(len(rows)), np.arange(0, len(rows), 10))
    q = queries[: a.recall_queries]
    gt = keep[exact_top10(rows[keep], q)]
    found = [hit_ids(db.search(v, 10)) for v in q]
    rec = recall_at_10(found, gt)
    db.close()
    remove_database(path)
    target = 15.0 * len(rows) / 1_000_000
    print(f"\ncompact() of {len(rows):,} x {rows.shape[1]} after deleting {deleted:,} (10 %, in {1e3 * del_s:.0f} ms); "
          f"the load of {len(rows):,} in one set() took {load_s:.1f} s; load {loadavg()}")
    print(f"compact() {secs:.2f} s, {reclaimed:,} slots reclaimed (target <= 15 s at 1M: {target:.1f} s here"
          f"{'' if secs <= target else ', MISSED'}); slowest search during it {fig['busy']['max']:.1f} ms "
          f"(target <= 50 ms{'' if fig['busy']['max'] <= 50 else ', MISSED'}); recall@10 after it {rec:.4f} at the "
          f"default ef ({len(q)} queries, exact among the survivors)")
    print(f"a thread writing one record at a time during compact(): {len(waits)} writes overlapped it, "
          f"{inside} started and ended inside it; the longest waited {1e3 * max(waits, default=0.0):.0f} ms")
    print(DURING_HEAD)
    print_during("compact()", secs, fig)
    sys.stdout.flush()


def kill_child(a):
    """Child: one set() of every row, then tell the parent and wait to be killed."""
    import kelvara
    rows = np.load(a.kill_rows)
    db = kelvara.open(a.kill_path, dimensions=rows.shape[1])
    t, _ = timed(db.set, ids=[str(i) for i in range(len(rows))], vectors=rows)
    print(json.dumps({"set_seconds": t}), flush=True)
    time.sleep(3600)


def ingest_child(a):
    """Child: loads every row in batches, telling the parent after each."""
    import kelvara
    rows = np.load(a.kill_rows, mmap_mode="r")
    db = kelvara.open(a.kill_path, dimensions=rows.shape[1], m=16, ef_construction=200)
    for s in range(0, len(rows), a.batch):
        t0 = time.perf_counter()
        db.set(ids=[str(i) for i in range(s, min(s + a.batch, len(rows)))], vectors=np.asarray(rows[s:s + a.batch]))
        print(json.dumps({"done": min(s + a.batch, len(rows)), "seconds": time.perf_counter() - t0}), flush=True)
    time.sleep(3600)


def reopen_child(a):
    """Child: open the killed database, first query, a warm query."""
    import kelvara
    q = np.load(a.kill_rows)[0]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t0 = time.perf_counter()
        db = kelvara.open(a.kill_path)
        t1 = time.perf_counter()
        hits = db.search(q, 10)
        t2 = time.perf_counter()
    warm, _ = timed(db.search, q, 10)
    out = {"open_seconds": t1 - t0, "first_query_seconds": t2 - t1, "warm_query_seconds": warm, "count": len(db),
           "top": hits[0]["id"] if hits else None,
           "warnings": [f"{w.category.__name__}: {w.message}" for w in caught]}
    db.close()
    print(json.dumps(out))


def section_kill(a):
    prefix = os.path.join(os.path.dirname(a.data), f"synth{a.kill_n}x64")
    ensure_data(prefix, a.kill_n, 64, 100)
    rows_path = os.path.join(a.dir, "kill_rows.npy")
    np.save(rows_path, load_set(prefix, a.kill_n)[0])
    path = os.path.join(a.dir, "killed")
    remove_database(path)
    me = [sys.executable, os.path.abspath(__file__), "--kill-rows", rows_path, "--kill-path", path]
    load_before = loadavg()
    child = subprocess.Popen(me + ["--child", "write"], stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    child.send_signal(signal.SIGKILL)
    child.wait()
    if not line:
        print(f"\nkill: the writing child ended without writing (exit {child.returncode})")
        return
    wrote = json.loads(line)
    out = subprocess.run(me + ["--child", "reopen"], check=True, capture_output=True, text=True)
    sys.stderr.write(out.stderr)
    res = json.loads(out.stdout.strip().splitlines()[-1])
    remove_database(path)
    os.remove(rows_path)
    total = res["open_seconds"] + res["first_query_seconds"]
    print(f"\nreopen after a process wrote {a.kill_n:,} x 64 in one set() ({wrote['set_seconds']:.1f} s) and was "
          f"killed with SIGKILL (load {load_before} -> {loadavg()})")
    print(f"reopen + first query {total:.2f} s (target <= 3 s{'' if total <= 3 else ', MISSED'}): open "
          f"{res['open_seconds']:.2f} s, first query alone {1e3 * res['first_query_seconds']:.1f} ms, warm query "
          f"{1e3 * res['warm_query_seconds']:.2f} ms; {res['count']:,} records after it "
          f"({'all' if res['count'] == a.kill_n else 'LOST ' + str(a.kill_n - res['count'])}); top hit of row 0: "
          f"{res['top']}; warnings: {'; '.join(res['warnings']) or 'none'}", flush=True)


def section_ingestkill(a, base):
    rows_path = os.path.join(a.dir, "ingest_rows.npy")
    np.save(rows_path, base[: a.n])
    path = os.path.join(a.dir, "ingest")
    me = [sys.executable, os.path.abspath(__file__), "--kill-rows", rows_path, "--kill-path", path,
          "--batch", str(a.batch)]
    rng = np.random.default_rng(11)
    print(f"\nkilled while loading {a.n:,} x {base.shape[1]} in batches of {a.batch:,} (no flush), then reopened")
    print("| killed inside the batch after | delay into it | reopen + first query (<= 10 s) | open | first query | "
          "records after it | warnings |\n|---|---|---|---|---|---|---|")
    for share in [float(x) for x in a.kill_points.split(",")]:
        remove_database(path)
        load_before = loadavg()
        child = subprocess.Popen(me + ["--child", "ingest"], stdout=subprocess.PIPE, text=True)
        done, last = 0, 1.0
        while done < share * a.n:
            line = child.stdout.readline()
            if not line:
                break
            step = json.loads(line)
            done, last = step["done"], step["seconds"]
        delay = float(rng.uniform(0, last))
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        out = subprocess.run(me + ["--child", "reopen"], check=True, capture_output=True, text=True)
        sys.stderr.write(out.stderr)
        res = json.loads(out.stdout.strip().splitlines()[-1])
        total = res["open_seconds"] + res["first_query_seconds"]
        count = res["count"]
        held = "all acknowledged" if done <= count <= done + a.batch else f"LOST {done - count}"
        print(f"| {done:,} (load {load_before}) | {delay:.2f} s | {total:.2f} s{'' if total <= 10 else ' MISSED'} | "
              f"{res['open_seconds']:.2f} s | {1e3 * res['first_query_seconds']:.1f} ms | {count:,} ({held}) | "
              f"{'; '.join(res['warnings']) or 'none'} |", flush=True)
    remove_database(path)
    os.remove(rows_path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--data", help="PREFIX of the vectors (default bench/data/synth1m, quick synth100k)")
    ap.add_argument("--n", type=int, help="records of the large database (default 1,000,000; quick 100,000)")
    ap.add_argument("--small-n", type=int, help="records of the small database (default 200,000; quick 50,000)")
    ap.add_argument("--kill-n", type=int, help="records the killed process writes (default 300,000; quick 50,000)")
    ap.add_argument("--writes", type=int, default=1000)
    ap.add_argument("--small-writes", type=int, default=100)
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--rounds", type=int, help="alternating rounds (default 3, quick 1)")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--recall-queries", type=int, default=200)
    ap.add_argument("--idle-seconds", type=float, default=1.0, help="idle searching before each measured call")
    ap.add_argument("--sections", default="flush,small,reopen,batches,compact,kill,ingestkill")
    ap.add_argument("--kill-points", default="0.5,0.9", help="ingestkill: shares of N after which the child is killed")
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--pin", default="")
    ap.add_argument("--child", choices=["write", "reopen", "ingest"], help=argparse.SUPPRESS)
    ap.add_argument("--kill-rows", help=argparse.SUPPRESS)
    ap.add_argument("--kill-path", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child == "write":
        return kill_child(a)
    if a.child == "reopen":
        return reopen_child(a)
    if a.child == "ingest":
        return ingest_child(a)
    q = a.quick
    a.n = a.n or (100_000 if q else 1_000_000)
    a.small_n = a.small_n or (50_000 if q else 200_000)
    a.kill_n = a.kill_n or (50_000 if q else 300_000)
    a.rounds = a.rounds or (1 if q else 3)
    a.data = a.data or os.path.join(DATA_DIR, "synth100k" if q else "synth1m")
    pin(a.pin)
    import kelvara

    ensure_data(a.data, max(a.n, a.small_n))
    base, queries = load_set(a.data, max(a.n, a.small_n), a.queries)
    sections = a.sections.split(",")
    print(f"checkpoints: {a.n:,} x {base.shape[1]} (small {a.small_n:,}), M 16, ef_construction 200, on disk; "
          f"{len(os.sched_getaffinity(0))} cores; {kelvara_origin()}; {versions(['hnswlib'])}; load {loadavg()}",
          flush=True)
    a.dir = tempfile.mkdtemp(prefix="kelvara-checkpoint-", dir=a.dir)
    try:
        if "flush" in sections:
            section_flush(a, kelvara, base, queries, a.n, a.writes, "flush")
        if "small" in sections:
            section_flush(a, kelvara, base, queries, a.small_n, a.small_writes, "small")
        if "reopen" in sections:
            section_reopen(a, kelvara, base)
        if "batches" in sections:
            section_batches(a, kelvara, base)
        if "compact" in sections:
            section_compact(a, kelvara, base, queries)
        if "kill" in sections:
            section_kill(a)
        if "ingestkill" in sections:
            section_ingestkill(a, base)
    finally:
        shutil.rmtree(a.dir, ignore_errors=True)
    print(f"load at the end {loadavg()}")


if __name__ == "__main__":
    main()
