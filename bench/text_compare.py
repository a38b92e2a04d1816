"""BM25 text search: kelvara's text index against bm25s (same tokens) and
tantivy, in one run.

Corpus: the glosses of WordNet (Debian package wordnet-base, installed here
when missing; about 117,000 short texts). kelvara indexes the raw glosses with
its own tokenizer; bm25s (k1 1.2, b 0.75, Lucene idf) gets exactly the tokens
that tokenizer produced. Queries: 2,000 of 1 to 4 words drawn from random
glosses (seeded). Reported: mean overlap of the two top-10 lists, single-thread
queries per second of each and their ratio, indexing time of each. Runs
alternate (ours, bm25s) for --rounds rounds; the best of each is shown.

Then, on the first --long-docs glosses (default 100,000): indexing time of
ours (in memory and on disk), bm25s and tantivy (in RAM); the time of one
query of 2,000 words (and of the same words as a phrase) for each; and,
through the module, the longest stall of a 10 ms ticker thread while
another thread runs text searches of 2,000 words in a loop (needs the
module importable: run with the venv's python).

Last, through the module on the first --table-docs glosses (default 64,000),
the table of the text engine's targets, ours beside tantivy (same queries,
alternating rounds): short queries per second on one and four threads, in
memory and on disk; the latency of a search right after one set(); the
index's size on disk against tantivy's with the text stored; indexing on
disk against bm25s; and the share of glosses used verbatim as queries that
raise an error.

    python3 bench/text_compare.py [--build build/release] [--queries 2000] [--table-only]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ensure_peers, ensure_wordnet, glosses, loadavg, percentile  # noqa: E402


def ensure_dependencies():
    ensure_wordnet()
    ensure_peers(["bm25s", "tantivy"])


def make_queries(tokens, count, seed):
    rng = random.Random(seed)
    queries = []
    while len(queries) < count:
        doc = tokens[rng.randrange(len(tokens))]
        words = [t for t in doc if t.isascii()]
        if not words:
            continue
        n = rng.randint(1, 4)
        queries.append([rng.choice(words) for _ in range(n)])
    return queries


def run_bm25s(tokens, queries):
    import bm25s
    import numpy as np

    t0 = time.perf_counter()
    retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
    retriever.index(tokens, show_progress=False)
    index_seconds = time.perf_counter() - t0
    t0 = time.perf_counter()
    docs, scores = retriever.retrieve(queries, k=10, n_threads=1, show_progress=False)
    seconds = time.perf_counter() - t0
    results = []
    for row_docs, row_scores in zip(np.asarray(docs), np.asarray(scores)):
        results.append([(str(d), float(s)) for d, s in zip(row_docs, row_scores) if s > 0])
    return index_seconds, len(queries) / seconds, results


def run_ours(binary, corpus_path, queries_path, work):
    out = subprocess.run([binary, "run", corpus_path, queries_path, work, "3"], check=True,
                         capture_output=True, text=True).stdout
    figures = json.loads(out.strip().splitlines()[-1])
    results = []
    with open(os.path.join(work, "ours.tsv")) as f:
        for line in f:
            cells = line.rstrip("\n").split("\t") if line.strip() else []
            results.append([(cells[i], float(cells[i + 1])) for i in range(0, len(cells), 2)])
    return figures, results


def overlap(ours, theirs):
    """Mean |A & B| / max(|A|, |B|) over the queries, and the same with ties
    at the cut resolved: documents scoring exactly the 10th score are
    interchangeable (bm25s orders equal scores arbitrarily, we by insertion),
    so a document of either list tied at its cut may pair with one of the other
    list tied at the same score. Our scores are bm25s's times 2.2."""
    plain = tie_aware = 0.0
    for a, b in zip(ours, theirs):
        size = max(len(a), len(b))
        if size == 0:
            plain += 1
            tie_aware += 1
            continue
        ids_a, ids_b = {i for i, _ in a}, {i for i, _ in b}
        common = len(ids_a & ids_b)
        plain += common / size
        paired = 0
        if a and b and len(a) == len(b):
            cut_a, cut_b = a[-1][1] / 2.2, b[-1][1]
            if abs(cut_a - cut_b) <= 1e-5 * max(1.0, cut_b):
                tied_a = sum(1 for i, s in a if i not in ids_b and abs(s / 2.2 - cut_a) <= 1e-6 * max(1.0, cut_a))
                tied_b = sum(1 for i, s in b if i not in ids_a and abs(s - cut_b) <= 1e-5 * max(1.0, cut_b))
                paired = min(tied_a, tied_b)
        tie_aware += (common + paired) / size
    return plain / len(ours), tie_aware / len(ours)


def tantivy_index(texts):
    """(seconds, index): the texts indexed by tantivy in RAM, not stored."""
    t0 = time.perf_counter()
    index = tantivy_module_index(texts, None, stored=False)
    return time.perf_counter() - t0, index


def tantivy_query_seconds(index, words, repeats=3):
    searcher = index.searcher()
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        query = index.parse_query(" ".join(words), ["text"])
        searcher.search(query, 10)
        best = min(best, time.perf_counter() - t0)
    return best


def ticker_stall(texts, query, seconds=3.0):
    """Longest delay of a 10 ms ticker while another thread searches."""
    import threading

    import kelvara

    db = kelvara.open(":memory:", dimensions=1)
    db.set([{"id": str(i), "vector": [1.0], "text": t} for i, t in enumerate(texts)])
    db.search_text("a", 1)
    stop = threading.Event()
    searches = 0

    def search():
        nonlocal searches
        while not stop.is_set():
            db.search_text(query, 10)
            searches += 1

    worker = threading.Thread(target=search)
    worker.start()
    worst = 0.0
    end = time.perf_counter() + seconds
    last = time.perf_counter()
    while last < end:
        time.sleep(0.01)
        now = time.perf_counter()
        worst = max(worst, now - last - 0.01)
        last = now
    stop.set()
    worker.join()
    return worst, searches / seconds


def long_section(binary, texts, tokens, work, docs):
    rng = random.Random(21)
    texts, tokens = texts[:docs], tokens[:docs]
    corpus_path = os.path.join(work, "long_corpus.txt")
    with open(corpus_path, "w", encoding="utf-8") as f:
        f.write("\n".join(texts) + "\n")

    def ours(where):
        out = subprocess.run([binary, "long", corpus_path, str(docs), where, "2000"], check=True,
                             capture_output=True, text=True).stdout
        rows = [json.loads(line) for line in out.strip().splitlines()]
        return rows[0]["index_seconds"], rows[1]["ms"] / 1e3, rows[2]["ms"] / 1e3

    mem_index, mem_query, mem_phrase = ours(":memory:")
    disk_index, disk_query, disk_phrase = ours(os.path.join(work, "long_index"))

    import bm25s

    t0 = time.perf_counter()
    retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
    retriever.index(tokens, show_progress=False)
    bm25s_index = time.perf_counter() - t0
    vocab = [w for doc in tokens[:5000] for w in doc if w.isascii() and w.isalnum()]
    words = [rng.choice(vocab) for _ in range(2000)]
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        retriever.retrieve([words], k=10, n_threads=1, show_progress=False)
        best = min(best, time.perf_counter() - t0)
    bm25s_query = best

    tantivy_seconds, tindex = tantivy_index(texts)
    tantivy_query = tantivy_query_seconds(tindex, words)

    stall, qps = ticker_stall(texts, " ".join(words))

    print(f"\n{docs} glosses; load: {loadavg()}")
    print(f"{'':34}{'kelvara':>12}{'bm25s':>12}{'tantivy':>12}{'bm25s/ours':>12}{'tantivy/ours':>14}")
    print(f"{'indexing, in memory (s)':34}{mem_index:12.3f}{bm25s_index:12.3f}{tantivy_seconds:12.3f}"
          f"{bm25s_index / mem_index:11.2f}x{tantivy_seconds / mem_index:13.2f}x")
    print(f"{'indexing, on disk (s)':34}{disk_index:12.3f}{'':12}{'':12}"
          f"{bm25s_index / disk_index:11.2f}x{tantivy_seconds / disk_index:13.2f}x")
    print(f"{'2,000-word query, in memory (ms)':34}{mem_query * 1e3:12.1f}{bm25s_query * 1e3:12.1f}"
          f"{tantivy_query * 1e3:12.1f}{bm25s_query / mem_query:11.2f}x{tantivy_query / mem_query:13.2f}x")
    print(f"{'2,000-word query, on disk (ms)':34}{disk_query * 1e3:12.1f}")
    print(f"{'2,000-word phrase (ms, mem/disk)':34}{mem_phrase * 1e3:12.1f}{disk_phrase * 1e3:12.1f}")
    print(f"10 ms ticker beside 2,000-word text searches in a loop ({qps:.1f}/s): "
          f"longest stall {stall * 1e3:.1f} ms")


# ---- the module's table: ours beside tantivy, through Python, alternating ----

def dir_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            total += os.path.getsize(os.path.join(root, name))
    return total


def short_queries(tokens, count, seed):
    """Half 2-4 words from a random gloss, half 2-3-word phrases of adjacent
    words; ASCII alphanumeric words only, so both parsers read the same."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        words = [t for t in tokens[rng.randrange(len(tokens))] if t.isascii() and t.isalnum()]
        if len(out) % 2 == 0:
            if len(words) < 2:
                continue
            out.append(" ".join(rng.choice(words) for _ in range(rng.randint(2, 4))))
        else:
            n = rng.randint(2, 3)
            if len(words) < n:
                continue
            start = rng.randrange(len(words) - n + 1)
            out.append('"' + " ".join(words[start:start + n]) + '"')
    return out


def tantivy_module_index(texts, path, stored=True):
    """tantivy's index of the texts, on disk at PATH or in RAM (PATH None),
    the text stored unless STORED is False."""
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("id", stored=True, tokenizer_name="raw")
    builder.add_text_field("text", stored=stored)
    schema = builder.build()
    index = tantivy.Index(schema, path=path) if path else tantivy.Index(schema)
    writer = index.writer(heap_size=200_000_000)
    for i, text in enumerate(texts):
        writer.add_document(tantivy.Document(id=str(i), text=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return index


def tantivy_searcher(index):
    searcher = index.searcher()

    def search(q):
        hits = searcher.search(index.parse_query(q, ["text"]), 10).hits
        return [(searcher.doc(addr)["id"][0], score) for score, addr in hits]
    return search


def ours_searcher(db):
    return lambda q: db.search_text(q, 10)


def qps(search, queries, threads=1):
    from concurrent.futures import ThreadPoolExecutor

    t0 = time.perf_counter()
    if threads == 1:
        for q in queries:
            search(q)
    else:
        chunks = [queries[i::threads] for i in range(threads)]
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(lambda c: [search(q) for q in c], chunks))
    return len(queries) / (time.perf_counter() - t0)


def module_table(binary, texts, tokens, work, docs, rounds, nqueries):
    import kelvara

    texts, tokens = texts[:docs], tokens[:docs]
    words = sum(len(t) for t in tokens) / len(tokens)
    queries = short_queries(tokens, nqueries, seed=37)
    long_rng = random.Random(38)
    vocab = [w for doc in tokens[:5000] for w in doc if w.isascii() and w.isalnum()]
    long_queries = [" ".join(long_rng.choice(vocab) for _ in range(2000)) for _ in range(24)]
    dim = 8
    vec_rng = random.Random(39)
    vectors = [[vec_rng.random() for _ in range(dim)] for _ in range(len(texts))]

    # Verbatim texts as queries: the share that parses.
    mem = kelvara.open(":memory:", dimensions=dim)
    mem.set([{"id": str(i), "vector": vectors[i], "text": t} for i, t in enumerate(texts)])
    refused = 0
    for t in texts:
        try:
            mem.search_text(t, 10)
        except ValueError:
            refused += 1

    disk_path = os.path.join(work, "table_db")
    disk = kelvara.open(disk_path, dimensions=dim)
    disk.set([{"id": str(i), "vector": vectors[i], "text": t} for i, t in enumerate(texts)])
    disk.flush()
    ours_bytes = dir_bytes(os.path.join(disk_path, "text_index"))
    tantivy_path = os.path.join(work, "table_tantivy")
    os.makedirs(tantivy_path, exist_ok=True)
    tdisk = tantivy_module_index(texts, tantivy_path)
    tmem = tantivy_module_index(texts, None)
    tantivy_bytes = dir_bytes(tantivy_path)

    rows = {k: [] for k in ("ours_disk", "ours_mem", "tan_disk", "tan_mem", "ours_disk4", "ours_mem4",
                            "tan_disk4", "tan_mem4", "ours_long1", "ours_long4")}
    for _ in range(rounds):
        rows["ours_disk"].append(qps(ours_searcher(disk), queries))
        rows["tan_disk"].append(qps(tantivy_searcher(tdisk), queries))
        rows["ours_mem"].append(qps(ours_searcher(mem), queries))
        rows["tan_mem"].append(qps(tantivy_searcher(tmem), queries))
        rows["ours_disk4"].append(qps(ours_searcher(disk), queries, 4))
        rows["tan_disk4"].append(qps(tantivy_searcher(tdisk), queries, 4))
        rows["ours_mem4"].append(qps(ours_searcher(mem), queries, 4))
        rows["tan_mem4"].append(qps(tantivy_searcher(tmem), queries, 4))
        rows["ours_long1"].append(qps(ours_searcher(mem), long_queries))
        rows["ours_long4"].append(qps(ours_searcher(mem), long_queries, 4))
    best = {k: max(v) for k, v in rows.items()}

    # A search right after one set() with text, on disk.
    after_text, after_hybrid = [], []
    srng = random.Random(40)
    for n in range(200):
        i = srng.randrange(len(texts))
        disk.set([{"id": f"w{n}", "vector": vectors[i], "text": texts[i]}])
        q = queries[n % len(queries)]
        t0 = time.perf_counter()
        disk.search_text(q, 10)
        after_text.append(time.perf_counter() - t0)
        disk.set([{"id": f"h{n}", "vector": vectors[i], "text": texts[i]}])
        t0 = time.perf_counter()
        disk.search_hybrid(vectors[i], q, k=10)
        after_hybrid.append(time.perf_counter() - t0)
    idle = []
    for n in range(200):
        t0 = time.perf_counter()
        disk.search_text(queries[n % len(queries)], 10)
        idle.append(time.perf_counter() - t0)
    disk.close()

    # Indexing on disk, text only: our text index (bench_text) against bm25s.
    corpus_path = os.path.join(work, "table_corpus.txt")
    with open(corpus_path, "w", encoding="utf-8") as f:
        f.write("\n".join(texts) + "\n")
    ours_index, bm25s_index = [], []
    import bm25s
    for r in range(rounds):
        out = subprocess.run([binary, "long", corpus_path, str(docs), os.path.join(work, f"index{r}"), "2"],
                             check=True, capture_output=True, text=True).stdout
        ours_index.append(json.loads(out.strip().splitlines()[0])["index_seconds"])
        t0 = time.perf_counter()
        retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
        retriever.index(tokens, show_progress=False)
        bm25s_index.append(time.perf_counter() - t0)

    # The engine alone, four threads against one (no interpreter lock).
    queries_path = os.path.join(work, "table_queries.txt")
    with open(queries_path, "w") as f:
        f.write("\n".join(queries) + "\n")
    long_path = os.path.join(work, "table_long.txt")
    with open(long_path, "w") as f:
        f.write("\n".join(long_queries) + "\n")
    engine = {}
    for name, path in (("short", queries_path), ("long", long_path)):
        out = subprocess.run([binary, "threads", corpus_path, str(docs), path, "4"], check=True,
                             capture_output=True, text=True).stdout
        engine[name] = json.loads(out.strip().splitlines()[-1])

    ms = lambda v: v * 1e3
    print(f"\nthrough the module: {docs} glosses, {words:.1f} words each; {len(queries)} short queries "
          f"(2-4 words, 2-3-word phrases), k 10, best of {rounds} alternating rounds; "
          f"load {loadavg()}")
    print("| | kelvara | tantivy | ratio |\n|---|---|---|---|")
    print(f"| queries/s, one thread (on disk / in memory) | {best['ours_disk']:,.0f} / {best['ours_mem']:,.0f} "
          f"| {best['tan_disk']:,.0f} / {best['tan_mem']:,.0f} "
          f"| {best['ours_disk'] / best['tan_disk']:.2f} / {best['ours_mem'] / best['tan_mem']:.2f} |")
    print(f"| queries/s, 4 threads (on disk / in memory) | {best['ours_disk4']:,.0f} / {best['ours_mem4']:,.0f} "
          f"| {best['tan_disk4']:,.0f} / {best['tan_mem4']:,.0f} "
          f"| {best['ours_disk4'] / best['tan_disk4']:.2f} / {best['ours_mem4'] / best['tan_mem4']:.2f} |")
    print(f"| 4 threads / 1 thread, short (disk / mem) | {best['ours_disk4'] / best['ours_disk']:.2f} / "
          f"{best['ours_mem4'] / best['ours_mem']:.2f} | {best['tan_disk4'] / best['tan_disk']:.2f} / "
          f"{best['tan_mem4'] / best['tan_mem']:.2f} | |")
    print(f"| 4 threads / 1 thread, 2,000-word queries | {best['ours_long4']:.1f} / {best['ours_long1']:.1f} /s "
          f"= {best['ours_long4'] / best['ours_long1']:.2f} | | |")
    for name, label in (("short", "short queries"), ("long", "2,000-word queries")):
        e = engine[name]
        print(f"| engine alone (C++), {label}: 4 threads / 1 thread | {e['qps_n']:,.0f} / {e['qps_1']:,.0f} /s "
              f"= {e['ratio']:.2f} | | |")
    print(f"| search_text right after one set(), on disk (p50 / p95 / p99 ms) | {ms(percentile(after_text, 50)):.2f} / "
          f"{ms(percentile(after_text, 95)):.2f} / {ms(percentile(after_text, 99)):.2f} "
          f"(idle p50 {ms(percentile(idle, 50)):.2f}) | | |")
    print(f"| search_hybrid right after one set() (p50 / p95 / p99 ms) | {ms(percentile(after_hybrid, 50)):.2f} / "
          f"{ms(percentile(after_hybrid, 95)):.2f} / {ms(percentile(after_hybrid, 99)):.2f} | | |")
    print(f"| text index on disk (tantivy: text stored) | {ours_bytes / 1e6:.1f} MB | {tantivy_bytes / 1e6:.1f} MB "
          f"| {ours_bytes / tantivy_bytes:.2f} |")
    print(f"| indexing on disk, text only (s; ratio = bm25s / ours) | {min(ours_index):.3f} | bm25s {min(bm25s_index):.3f} "
          f"| {min(bm25s_index) / min(ours_index):.2f} |")
    print(f"| glosses used verbatim as queries that raise an error | {refused} of {len(texts)} "
          f"({100 * refused / len(texts):.2f} %) | | |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--long-docs", type=int, default=100000)
    ap.add_argument("--table-docs", type=int, default=64000)
    ap.add_argument("--table-only", action="store_true", help="only the module's table against tantivy")
    args = ap.parse_args()
    ensure_dependencies()
    binary = os.path.join(args.build, "bench", "bench_text")

    with tempfile.TemporaryDirectory(prefix="kelvara-text-bench-") as work:
        corpus_path = os.path.join(work, "corpus.txt")
        texts = [g.replace("\n", " ") for g in glosses()]
        with open(corpus_path, "w", encoding="utf-8") as f:
            f.write("\n".join(texts) + "\n")
        tokens_path = os.path.join(work, "tokens.txt")
        subprocess.run([binary, "tokens", corpus_path, tokens_path], check=True)
        with open(tokens_path, encoding="utf-8") as f:
            tokens = [line.split() for line in f.read().split("\n")[: len(texts)]]
        if args.table_only:
            module_table(binary, texts, tokens, work, min(args.table_docs, len(texts)), args.rounds, args.queries)
            return
        queries = make_queries(tokens, args.queries, seed=20)
        queries_path = os.path.join(work, "queries.txt")
        with open(queries_path, "w") as f:
            f.write("\n".join(" ".join(q) for q in queries) + "\n")

        ours_runs, theirs_runs = [], []
        for _ in range(args.rounds):
            ours_runs.append(run_ours(binary, corpus_path, queries_path, work))
            theirs_runs.append(run_bm25s(tokens, queries))
        ours_fig, ours_res = ours_runs[0]
        their_res = theirs_runs[0][2]
        ours_qps = max(f["qps"] for f, _ in ours_runs)
        ours_index = min(f["index_seconds"] for f, _ in ours_runs)
        their_qps = max(r[1] for r in theirs_runs)
        their_index = min(r[0] for r in theirs_runs)
        plain, tie_aware = overlap(ours_res, their_res)
        ratios = [s / t for a, b in zip(ours_res, their_res) for (_, s), (_, t) in zip(a[:1], b[:1]) if t > 0]

        print(f"corpus: {len(texts)} WordNet glosses, {args.queries} queries of 1-4 words, "
              f"best of {args.rounds} alternating rounds; load: {loadavg()}")
        print(f"{'':28}{'kelvara':>12}{'bm25s':>12}{'ratio':>10}")
        print(f"{'indexing time (s)':28}{ours_index:12.3f}{their_index:12.3f}{their_index / ours_index:10.2f}x")
        print(f"{'queries/s, 1 thread':28}{ours_qps:12.0f}{their_qps:12.0f}{ours_qps / their_qps:10.2f}x")
        print(f"top-10 overlap: {plain:.4f} (ties at the cut counted: {tie_aware:.4f})")
        if ratios:
            print(f"top-1 score ratio ours/bm25s: mean {sum(ratios) / len(ratios):.4f} (expected 2.2)")

        tantivy_seconds, tindex = tantivy_index(texts)
        searcher = tindex.searcher()
        t0 = time.perf_counter()
        for q in queries:
            searcher.search(tindex.parse_query(" ".join(q), ["text"]), 10)
        tantivy_qps = len(queries) / (time.perf_counter() - t0)
        print(f"tantivy (in RAM, its own tokenizer): indexing {tantivy_seconds:.3f} s "
              f"({tantivy_seconds / ours_index:.2f}x ours on disk), {tantivy_qps:.0f} queries/s "
              f"(ours {ours_qps / tantivy_qps:.2f}x)")

        long_section(binary, texts, tokens, work, min(args.long_docs, len(texts)))
        module_table(binary, texts, tokens, work, min(args.table_docs, len(texts)), args.rounds, args.queries)


if __name__ == "__main__":
    main()
