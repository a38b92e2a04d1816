#!/usr/bin/env python3
"""compact() after deleting a share of N records (graph repair) beside the
rebuild it replaces and beside hnswlib building a graph over as many
survivors, in one run, pinned to the same cores, load printed.

kelvara (bench_compact, an in-memory store): compact() after the deletes,
then rebuild_index() over the same survivors, each with recall@10 (and the
graph's before compact(), the deleted records still in it) against
the exact neighbours among the survivors (the data's queries) at ef 16,
32, 64 and 128. hnswlib: add_items of (1 - share) * N rows (M 16,
ef_construction 100, as the store's defaults, or --ef-construction for
both) on as many threads as cores.

  python3 bench/compact_compare.py --data PREFIX [--n N] [--share 0.1] [--cores 0,1]
      [--binary build/release/bench/bench_compact] [--before OTHER_BINARY] [--rebuild 0]
      [--ef-construction 100]

--before runs a second bench_compact (another build, e.g. the previous
repair) in the same run, before hnswlib; --rebuild 0 leaves out the rebuild.
Run under flock /tmp/kelvara-bench.lock.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def hnswlib_build(args, threads):
    import hnswlib
    base = np.load(args.data + ".base.npy", mmap_mode="r")[: args.n]
    keep = np.random.default_rng(7).permutation(len(base))[int(args.share * len(base)):]
    rows = np.ascontiguousarray(base[np.sort(keep)], dtype=np.float32)
    index = hnswlib.Index(space="l2", dim=rows.shape[1])
    index.init_index(max_elements=len(rows), M=16, ef_construction=args.ef_construction, random_seed=42)
    t0 = time.perf_counter()
    index.add_items(rows, np.arange(len(rows)), num_threads=threads)
    return time.perf_counter() - t0, len(rows)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", required=True)
    p.add_argument("--n", type=int, default=200000)
    p.add_argument("--share", type=float, default=0.1)
    p.add_argument("--cores", default="0,1")
    p.add_argument("--binary", default=os.path.join(ROOT, "build/release/bench/bench_compact"))
    p.add_argument("--before", default=None)
    p.add_argument("--rebuild", default="1")
    p.add_argument("--ef-construction", type=int, default=100)
    p.add_argument("--peer", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    cores = args.cores.split(",")
    if args.peer:
        secs, n = hnswlib_build(args, len(cores))
        print(json.dumps({"seconds": secs, "n": n}))
        return
    def run_ours(binary):
        out = subprocess.run(["taskset", "-c", args.cores, binary, "--data", args.data, "--n", str(args.n),
                              "--share", str(args.share), "--rebuild", args.rebuild,
                              "--ef-construction", str(args.ef_construction)],
                             check=True, capture_output=True, text=True)
        print("load:", open("/proc/loadavg").read().strip())
        return json.loads(out.stdout.strip().splitlines()[-1])

    print("load before:", open("/proc/loadavg").read().strip())
    ours = run_ours(args.binary)
    before = run_ours(args.before) if args.before else None
    peer = subprocess.run(["taskset", "-c", args.cores, sys.executable, __file__, "--peer", "--data", args.data,
                           "--n", str(args.n), "--share", str(args.share), "--cores", args.cores,
                           "--ef-construction", str(args.ef_construction)],
                          check=True, capture_output=True, text=True)
    theirs = json.loads(peer.stdout.strip().splitlines()[-1])
    print("load after:", open("/proc/loadavg").read().strip())
    print(f"{ours['n']} x {ours['d']}, {ours['removed']} deleted, ef_construction {args.ef_construction}, "
          f"cores {args.cores}:")
    print(f"  kelvara compact() (repair)        {ours['compact_seconds']:8.2f} s")
    if before:
        print(f"  --before compact()                {before['compact_seconds']:8.2f} s   "
              f"repair / before {ours['compact_seconds'] / before['compact_seconds']:.3f}")
    if ours["rebuild_seconds"] > 0:
        print(f"  kelvara rebuild of the survivors  {ours['rebuild_seconds']:8.2f} s   "
              f"repair / rebuild {ours['compact_seconds'] / ours['rebuild_seconds']:.3f}")
    print(f"  hnswlib build of {theirs['n']} rows  {theirs['seconds']:8.2f} s   "
          f"repair / hnswlib {ours['compact_seconds'] / theirs['seconds']:.3f}")
    for i, ef in enumerate(ours["ef"]):
        a = ours["compact_recall"][i]
        line = f"  recall@10 ef {ef:3d}: repaired {a:.4f}"
        if "deleted_recall" in ours:
            line += f"  before compact() {ours['deleted_recall'][i]:.4f}"
        if ours["rebuild_seconds"] > 0:
            b = ours["rebuild_recall"][i]
            line += f"  rebuilt {b:.4f}  difference {a - b:+.4f}"
        if before and ef in before["ef"]:
            line += f"  before {before['compact_recall'][before['ef'].index(ef)]:.4f}"
        print(line)


if __name__ == "__main__":
    main()
