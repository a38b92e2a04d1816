"""BM25 text search: kelvara's text index against bm25s on the same tokens.

Corpus: the glosses of WordNet (Debian package wordnet-base, installed here
when missing; about 117,000 short texts). kelvara indexes the raw glosses with
its own tokenizer; bm25s (k1 1.2, b 0.75, Lucene idf) gets exactly the tokens
that tokenizer produced. Queries: 2,000 of 1 to 4 words drawn from random
glosses (seeded). Reported: mean overlap of the two top-10 lists, single-thread
queries per second of each and their ratio, indexing time of each. Runs
alternate (ours, bm25s) for --rounds rounds; the best of each is shown.

    python3 bench/text_compare.py [--build build/release] [--queries 2000]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

WORDNET = "/usr/share/wordnet"


def ensure_dependencies():
    if not os.path.exists(os.path.join(WORDNET, "data.noun")):
        subprocess.run(["apt-get", "install", "-y", "-qq", "wordnet-base"], check=True)
    try:
        import bm25s  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "bm25s"], check=True)


def glosses():
    out = []
    for part in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(WORDNET, "data." + part), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("  "):  # licence header
                    continue
                _, sep, gloss = line.partition(" | ")
                if sep:
                    out.append(gloss.strip())
    return out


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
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
              f"best of {args.rounds} alternating rounds; load: {os.getloadavg()[0]:.2f}")
        print(f"{'':28}{'kelvara':>12}{'bm25s':>12}{'ratio':>10}")
        print(f"{'indexing time (s)':28}{ours_index:12.3f}{their_index:12.3f}{their_index / ours_index:10.2f}x")
        print(f"{'queries/s, 1 thread':28}{ours_qps:12.0f}{their_qps:12.0f}{ours_qps / their_qps:10.2f}x")
        print(f"top-10 overlap: {plain:.4f} (ties at the cut counted: {tie_aware:.4f})")
        if ratios:
            print(f"top-1 score ratio ours/bm25s: mean {sum(ratios) / len(ratios):.4f} (expected 2.2)")


if __name__ == "__main__":
    main()
