#!/usr/bin/env python3
"""Runs every peer comparison, one script per section, each in its own
process (a crash ends its section only), and prints their tables as they
come, then a summary: each section's status and time, and the lines that
name a target.

  python3 bench/run.py                       # the full size (1M x 128): run it alone on the machine
  python3 bench/run.py --quick               # a laptop size (100k x 128, one round) in minutes
  python3 bench/run.py --quick --only search,filtered,reopen
  taskset -c 4-7 python3 bench/run.py ...    # or --pin 4-7

Sections (--only NAME[,NAME]; --list prints them):
  search        one-thread and batch QPS at recall 0.95 / 0.99 and at ef 10 / 512, the load of N in one call
                (time, peak memory; each engine in its own process), beside hnswlib, faiss, usearch  (issue 40)
  reopen        reopen + first query, first query alone, a warm query, resident memory after reopen, load and
                flush, beside hnswlib, faiss, usearch                                               (issue 40)
  filtered      filtered search at shares 0.01 % to 100 %: recall, time against the unfiltered search at the
                same ef, NumPy's masked scan                                                        (issue 40)
  concurrency   search p99 while another thread writes, single durable writes beside hnswlib + fsync,
                4 writer threads against 1, 4 writers beside 4 readers                              (issue 38)
  checkpoint    flush after writes beside hnswlib save_index, flushes while loading, compact() beside searches,
                reopen after a killed writer, the interpreter lock during long calls                (issue 39)
  search-real   the search section on the real 384-d sentence embeddings (cosine), when scripts/bench-data.sh
                has made bench/data/glosses384                                                      (issue 40)
  search-pairs  one-thread and batch search at recall 0.95 / 0.99 beside hnswlib on one graph each, in many
                alternating pairs (wall and CPU time per pass, medians of the pair ratios)          (issue 40)
  writes        batches of 10,000 and single durable writes beside hnswlib
  filtered-reopen, python-search, insert, text, hybrid, multivec, sq8    the module against its peers
  hnsw, parallel-build, batch-search, exact-scan, ingest, store, reopen-engine   the C++ bench targets

The module comes from --build's tree (default build/release) when it holds
one, else from the interpreter's own installation; the C++ sections need the
bench targets built there (-DKELVARA_BUILD_BENCH=ON).
"""
import argparse
import os
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
from common import DATA_DIR, ROOT, ensure_data, loadavg, pin  # noqa: E402


def sections(a):
    """name -> (script, arguments, issue or ""), at the size asked for."""
    q = a.quick
    data = os.path.join(a.data_dir, "synth100k" if q else "synth1m")
    n = 100_000 if q else 1_000_000
    work = a.work
    binary = lambda name: ["--binary", os.path.join(a.build, "bench", name)]  # noqa: E731
    quick = ["--quick"] if q else []
    gloss = os.path.join(a.data_dir, "glosses384")
    real = ["--data", gloss] if os.path.exists(gloss + ".base.npy") else ["--data", data, "--n", str(min(n, 200_000))]
    table = {
        "search": ("python_compare.py", quick + ["--data", data, "--sections", "load"], "40"),
        "reopen": ("persist_compare.py", quick + ["--data", data, "--dir", os.path.join(work, "persist")]
                   + (["--skip-batched"] if q else []), "40"),
        "filtered": ("filtered_compare.py", ["--data", data, "--n", str(n), "--db", os.path.join(work, "filtered")]
                     + (["--queries", "100", "--rounds", "1"] if q else []), "40"),
        "concurrency": ("concurrency_compare.py", quick + ["--data", data, "--dir", work], "38"),
        "checkpoint": ("checkpoint_compare.py", quick + ["--data", data, "--dir", work], "39"),
        "writes": ("python_compare.py", quick + ["--data", data, "--sections", "batches,single"], ""),
        "filtered-reopen": ("filtered_reopen_compare.py", ["--data", data, "--n", str(n),
                                                           "--db", os.path.join(work, "filtered-reopen")]
                            + (["--queries", "100", "--scan-queries", "20"] if q else []), ""),
        "search-pairs": ("search_pairs_compare.py", ["--data", data, "--metric", "l2",
                                                     "--pairs", "5" if q else "15"], "40"),
        "python-search": ("python_search_compare.py", ["--data", data, "--n", str(20_000 if q else 100_000)]
                          + (["--q", "200", "--reps", "1", "--filtered-q", "50"] if q else []), ""),
        "insert": ("python_insert_compare.py", ["--data", data, "--n", str(20_000 if q else 100_000)]
                   + (["--single-n", "2000"] if q else []), ""),
        "text": ("text_compare.py", ["--build", a.build]
                 + (["--table-only", "--table-docs", "16000", "--queries", "500", "--rounds", "1"] if q else []), ""),
        "hybrid": ("hybrid_compare.py", ["--data", data] + (["--n", "20000", "--queries", "200"] if q else []), ""),
        "multivec": ("multivec_compare.py", ["--sizes", "10000", "--kinds", "single", "--factors", "8,32",
                                             "--queries", "50"] if q else [], ""),
        "sq8": ("sq8_compare.py", (["--data", data, "--n", "20000", "--queries", "100", "--reps", "1"] if q
                                   else real), ""),
        "hnsw": ("hnsw_compare.py", ["--data", data, "--n", str(20_000 if q else n), "--reps", "1" if q else "3"]
                 + binary("bench_hnsw"), ""),
        "parallel-build": ("parallel_build_compare.py", ["--data", data, "--rounds", "1" if q else "2"]
                           + binary("bench_parallel_build"), ""),
        "batch-search": ("batch_search_compare.py", ["--data", data, "--rounds", "1" if q else "2",
                                                     "--threads", str(len(os.sched_getaffinity(0)))]
                         + binary("bench_batch_search"), ""),
        "exact-scan": ("exact_scan_compare.py", ["--data", data, "--rounds", "1" if q else "3"]
                       + (["--n", "50000", "--queries", "50"] if q else []) + binary("bench_exact_scan"), ""),
        "ingest": ("ingest_compare.py", ["--data", data, "--n", str(n)]
                   + (["--batches", "10000", "--flush-every", "50000"] if q else []) + binary("bench_ingest"), ""),
        "store": ("store_compare.py", ["--data", data, "--n", str(20_000 if q else 100_000),
                                       "--rounds", "1" if q else "2"]
                  + (["--filter-n", "100000"] if q else []) + binary("bench_store"), ""),
        "reopen-engine": ("reopen_compare.py", ["--data", data, "--n", str(n), "--rounds", "1" if q else "3",
                                                "--dir", os.path.join(work, "reopen")] + binary("bench_reopen"), ""),
    }
    if os.path.exists(gloss + ".base.npy"):
        # The real 384-d embeddings (scripts/bench-data.sh makes them), cosine.
        table["search-real"] = ("python_compare.py", quick + ["--data", gloss, "--metric", "cosine",
                                                              "--sections", "load"], "40")
    return table


def module_env(a):
    """The environment of every section: the build tree's module first on the path."""
    env = dict(os.environ)
    tree = os.path.join(a.build, "python")
    if os.path.isdir(os.path.join(tree, "kelvara")):
        env["PYTHONPATH"] = tree + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


def run_section(name, script, args, env, timeout, log):
    """Runs one section, echoing its output; (status, seconds, lines)."""
    cmd = [sys.executable, "-u", os.path.join(BENCH, script)] + args
    print(f"\n===== {name}: {' '.join(cmd[2:])}\n      load {loadavg()}", flush=True)
    t0 = time.perf_counter()
    lines = []
    proc = subprocess.Popen(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            bufsize=1)
    try:
        for line in proc.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            lines.append(line.rstrip("\n"))
            if log:
                log.write(line)
            if timeout and time.perf_counter() - t0 > timeout:
                raise subprocess.TimeoutExpired(cmd, timeout)
        rc = proc.wait()
        status = "ok" if rc == 0 else (f"killed by signal {-rc}" if rc < 0 else f"failed (exit {rc})")
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        status = f"stopped after {timeout} s"
    return status, time.perf_counter() - t0, lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a laptop size: 100k x 128, one round, fewer queries")
    ap.add_argument("--only", default="", help="sections to run, comma-separated (default: all)")
    ap.add_argument("--skip", default="", help="sections to leave out, comma-separated")
    ap.add_argument("--list", action="store_true", help="print the sections and exit")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="build tree of the module and the C++ bench targets")
    ap.add_argument("--data-dir", default=DATA_DIR, help="where the synthetic sets are kept (made when missing)")
    ap.add_argument("--work", default="/tmp/kelvara-bench", help="where databases are written")
    ap.add_argument("--pin", default="", help="cores to run on, e.g. 4-7 (inherited by every section)")
    ap.add_argument("--timeout", type=float, default=0, help="seconds a section may take (0: no limit)")
    ap.add_argument("--log", help="also write every section's output to this file")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    a.data_dir = os.path.abspath(a.data_dir)
    table = sections(a)
    if a.list:
        for name, (script, args, issue) in table.items():
            print(f"{name:16} {script} {' '.join(args)}" + (f"   (issue {issue})" if issue else ""))
        return
    chosen = [s for s in a.only.split(",") if s] or list(table)
    unknown = [s for s in chosen + [s for s in a.skip.split(",") if s] if s not in table]
    if "search-real" in unknown:
        ap.error("search-real needs bench/data/glosses384: scripts/bench-data.sh makes it")
    if unknown:
        ap.error(f"unknown section(s) {', '.join(unknown)}; known: {', '.join(table)}")
    chosen = [s for s in chosen if s not in a.skip.split(",")]
    pin(a.pin)
    os.makedirs(a.work, exist_ok=True)
    env = module_env(a)
    origin = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import common; "
                             "print(common.kelvara_origin())", BENCH], env=env, capture_output=True, text=True)
    print(f"bench/run.py {'--quick' if a.quick else '(full size)'}: {len(chosen)} section(s) on "
          f"{len(os.sched_getaffinity(0))} cores; {origin.stdout.strip() or origin.stderr.strip()}; load {loadavg()}",
          flush=True)
    if "search-real" not in table and not a.only:
        print("note: bench/data/glosses384 is missing (scripts/bench-data.sh makes it): no search-real section")
    ensure_data(os.path.join(a.data_dir, "synth100k" if a.quick else "synth1m"), 100_000 if a.quick else 1_000_000)
    log = open(a.log, "w") if a.log else None
    done = []
    for name in chosen:
        script, args, issue = table[name]
        status, secs, lines = run_section(name, script, args, env, a.timeout, log)
        done.append((name, issue, status, secs, [x for x in lines if "target" in x or "MISSED" in x]))
    if log:
        log.close()
    print(f"\n===== summary ({'quick' if a.quick else 'full'} size; load at the end {loadavg()})")
    for name, issue, status, secs, targets in done:
        print(f"{name:16} {status:24} {secs:7.0f} s" + (f"   issue {issue}" if issue else ""))
        for line in targets:
            print(f"    {line.strip()[:220]}")
    failed = [d for d in done if d[2] != "ok"]
    if failed:
        print(f"{len(failed)} section(s) did not finish: {', '.join(d[0] for d in failed)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
