#!/usr/bin/env python3
"""Batch ingest into a persistent kelvara store beside hnswlib add_items, in
the same run, alternating (kelvara, hnswlib, kelvara, ...), best round of each.

kelvara: records r0.. (dimension from the data, metadata {"i": i}) written
with set_batch in batches of B, a flush every F records and at the end;
records/s include the flushes. hnswlib: add_items of the same vectors in the
same batches on 8 threads (M 16, ef_construction 100, the graph alone: no
ids, metadata, log or file). Peak memory is each process's high-water mark
over the ingest less its resident size before it (the input vectors are
loaded before).

Then, once: 10,000 ids deleted in one batch and compaction of N records with
10 % tombstones (time, peak memory).

  python3 bench/ingest_compare.py [--data PREFIX] [--n N] [--batches 1000,10000,100000]
      [--flush-every F] [--rounds R] [--binary build/release/bench/bench_ingest]
Run under flock /tmp/kelvara-bench.lock.
"""
import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA_DIR, ROOT, cores, loadavg, proc_field, run_json  # noqa: E402


def peer(args):
    import hnswlib
    base = np.ascontiguousarray(np.load(args.data + ".base.npy", mmap_mode="r")[: args.n], dtype=np.float32)
    n = len(base)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    baseline = status_mib("VmRSS:")
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=n, M=16, ef_construction=100, random_seed=42)
    t0 = time.perf_counter()
    for start in range(0, n, args.batch):
        end = min(n, start + args.batch)
        index.add_items(base[start:end], np.arange(start, end), num_threads=8)
    secs = time.perf_counter() - t0
    peak = status_mib("VmHWM:")
    return {"rps": n / secs, "seconds": secs, "peak_mib": peak, "growth_mib": peak - baseline}


def status_mib(key):
    return proc_field("/proc/self/status", key) / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(DATA_DIR, "synth1m"))
    ap.add_argument("--n", type=int, default=1000000)
    ap.add_argument("--batches", default="1000,10000,100000")
    ap.add_argument("--flush-every", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "bench", "bench_ingest"))
    ap.add_argument("--batch", type=int, default=1000, help=argparse.SUPPRESS)
    ap.add_argument("--peer-worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peer_worker:
        print(json.dumps(peer(args)))
        return
    with tempfile.TemporaryDirectory(prefix="kelvara_ingest_") as tmp:
        db = os.path.join(tmp, "db")
        print(f"{args.n} records from {args.data}; flush every {args.flush_every}; best of {args.rounds} "
              f"alternating round(s); {cores()} CPUs; load at start {loadavg()}", flush=True)
        print(f"{'batch':>8} {'kelvara rec/s':>14} {'hnswlib rec/s':>14} {'ratio':>6} {'flushes':>8} {'merges':>7} "
              f"{'merge s':>8} {'flush s':>8} {'kelvara +MiB':>13} {'hnswlib +MiB':>13} {'load':>5}", flush=True)
        for batch in [int(b) for b in args.batches.split(",")]:
            ours, theirs = [], []
            for _ in range(args.rounds):
                ours.append(run_json([args.binary, "ingest", "--data", args.data, "--db", db, "--n", str(args.n),
                                      "--batch", str(batch), "--flush-every", str(args.flush_every)]))
                theirs.append(run_json([sys.executable, os.path.abspath(__file__), "--peer-worker", "--data",
                                        args.data, "--n", str(args.n), "--batch", str(batch)]))
            o = max(ours, key=lambda r: r["rps"])
            t = max(theirs, key=lambda r: r["rps"])
            print(f"{batch:8} {o['rps']:14.0f} {t['rps']:14.0f} {o['rps'] / t['rps']:6.2f} {o['flushes']:8} "
                  f"{o['merges']:7} {o['merge_seconds']:8.2f} {o['flush_seconds']:8.2f} {o['growth_mib']:13.0f} "
                  f"{t['growth_mib']:13.0f} {loadavg().split()[0]:>5}", flush=True)
        c = run_json([args.binary, "compact", "--data", args.data, "--db", db, "--n", str(args.n),
                      "--deletes", "10000"])
    print(f"delete {c['deleted']} ids in one batch: {c['delete_seconds'] * 1000:.1f} ms")
    print(f"compact {c['n']} records with {c['tombstones']} tombstones: {c['compact_seconds']:.2f} s "
          f"(includes its flush), peak {c['compact_peak_mib']:.0f} MiB from {c['rss_before_mib']:.0f} MiB before it; "
          f"load {loadavg()}")

if __name__ == "__main__":
    main()
