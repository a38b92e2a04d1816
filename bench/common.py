"""Helpers the benchmark comparison scripts share: the data sets (made by
bench/make_dataset.py), exact neighbours and recall, timers and latency
percentiles, the machine's load, memory figures, JSON child processes, the
peers (installed on demand, their versions, one adapter each) and pinning.

Every script runs against the kelvara module it imports; run.py points
PYTHONPATH at a build tree's module when asked to.
"""
import importlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
MAKE_DATASET = os.path.join(BENCH, "make_dataset.py")
# Where the synthetic sets live unless a script is told otherwise (ignored by git).
DATA_DIR = os.path.join(BENCH, "data")
M, EFC = 16, 200


# ---- data sets -----------------------------------------------------------------

def ensure_data(prefix, n, d=128, q=1000, metric="l2"):
    """Makes PREFIX.base/.query/.gt.npy with bench/make_dataset.py when missing."""
    if os.path.exists(prefix + ".gt.npy"):
        return
    os.makedirs(os.path.dirname(os.path.abspath(prefix)), exist_ok=True)
    subprocess.run([sys.executable, MAKE_DATASET, "--n", str(n), "--d", str(d), "--q", str(q),
                    "--metric", metric, "--out", prefix], check=True)


def load_set(prefix, n=0, queries=0):
    """The first N base rows (0: all) and the first QUERIES queries (0: all),
    float32 and contiguous."""
    base = np.load(prefix + ".base.npy", mmap_mode="r")
    n = min(n or len(base), len(base))
    q = np.load(prefix + ".query.npy", mmap_mode="r")
    q = q[:queries] if queries else q
    return np.ascontiguousarray(base[:n], dtype=np.float32), np.ascontiguousarray(q, dtype=np.float32)


def truth10(prefix, base, queries, metric="l2", cache_dir=None):
    """The 10 true neighbours of each query among BASE: PREFIX.gt.npy when BASE
    is the whole set, else computed exactly and cached in CACHE_DIR (default:
    beside the data)."""
    rows = np.load(prefix + ".base.npy", mmap_mode="r").shape[0]
    if len(base) >= rows and os.path.exists(prefix + ".gt.npy"):
        return np.ascontiguousarray(np.load(prefix + ".gt.npy")[: len(queries), :10], dtype=np.int64)
    cache_dir = cache_dir or os.path.dirname(os.path.abspath(prefix))
    path = os.path.join(cache_dir, f"{os.path.basename(prefix)}.n{len(base)}.q{len(queries)}.{metric}.gt10.npy")
    if not os.path.exists(path):
        np.save(path, exact_top10(base, queries, metric))
    return np.load(path)


def near_rows(base, count, seed):
    """COUNT new vectors close to rows of BASE (seeded): records to write into
    a database that holds BASE."""
    rng = np.random.default_rng(seed)
    rows = base[rng.integers(0, len(base), count)] + rng.normal(0, 0.01, (count, base.shape[1]))
    return np.ascontiguousarray(rows, dtype=np.float32)


def exact_top10(base, queries, metric="l2", block=50):
    """Ids of the 10 nearest base rows per query in float64 arithmetic (squared
    L2, or cosine distance), a block of queries at a time."""
    b = base.astype(np.float64)
    q = queries.astype(np.float64)
    if metric == "cosine":
        b /= np.maximum(np.linalg.norm(b, axis=1, keepdims=True), 1e-300)
        q /= np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-300)
    sq = (b ** 2).sum(1)
    gt = np.empty((len(q), 10), dtype=np.int64)
    for i in range(0, len(q), block):
        d = -q[i:i + block] @ b.T if metric == "cosine" else sq[None, :] - 2.0 * q[i:i + block] @ b.T
        part = np.argpartition(d, 9, axis=1)[:, :10]
        order = np.take_along_axis(d, part, 1).argsort(1)
        gt[i:i + block] = np.take_along_axis(part, order, 1)
    return gt


def recall_at_10(found, gt):
    """Mean fraction of each query's true 10 nearest that the search found.
    FOUND may hold kelvara's string ids (records are named by their row) or
    integer labels."""
    hits = sum(len({int(i) for i in f[:10]} & set(g[:10])) for f, g in zip(found, gt))
    return hits / (10 * len(gt))


def hit_ids(hits):
    """The integer ids of one kelvara result list (records are named by their row)."""
    return [int(h["id"]) for h in hits]


def qps_at(curve, target):
    """Queries per second at `target` recall, interpolated linearly between the
    curve's two bracketing points; None when the curve does not bracket it."""
    pts = sorted((c["recall"], c["qps"]) for c in curve)
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r0 <= target <= r1 and r1 > r0:
            return q0 + (q1 - q0) * (target - r0) / (r1 - r0)
    return None


def qps_at_recall(curve, target):
    """(QPS, mark) at `target` recall: interpolated as qps_at when the curve
    brackets it; when even its lowest point reaches the target, the best QPS
    of the curve, marked ">=" (a lower bound); (None, "") when no point
    reaches it."""
    exact = qps_at(curve, target)
    if exact is not None:
        return exact, ""
    if curve and min(c["recall"] for c in curve) >= target:
        return max(c["qps"] for c in curve), ">="
    return None, ""


# ---- time, load, memory --------------------------------------------------------

def timed(fn, *args, **kwargs):
    """(seconds, result) of one call."""
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - t0, out


def best_of(reps, fn):
    """(fastest seconds, its result) over REPS calls of fn()."""
    best = None
    for _ in range(reps):
        secs, out = timed(fn)
        if best is None or secs < best[0]:
            best = (secs, out)
    return best


def percentile(values, p):
    """The P-th percentile of VALUES (nearest rank on the sorted values)."""
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, max(0, int(round(p / 100 * (len(values) - 1)))))]


def latency_ms(seconds):
    """{"n", "p50", "p95", "p99", "max"} of latencies in seconds, in milliseconds."""
    out = {"n": len(seconds)}
    for p in (50, 95, 99):
        out[f"p{p}"] = 1e3 * percentile(seconds, p)
    out["max"] = 1e3 * max(seconds) if seconds else float("nan")
    return out


def loadavg():
    """The three load averages of /proc/loadavg, as printed there."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ratio(a, b):
    """a / b, or NaN when b is zero or either is missing."""
    return a / b if a is not None and b else float("nan")


def proc_field(path, key):
    """The number after `key` in a /proc file such as /proc/self/status."""
    with open(path) as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def peak_rss_mib():
    """This process's peak resident size so far: the high-water mark of its
    own memory (VmHWM). ru_maxrss is not used: it is kept across exec, so a
    worker started by a parent that had grown large (computing the exact
    neighbours of a subset, say) reported the parent's size as its own."""
    return proc_field("/proc/self/status", "VmHWM:") / 1024


def rss_mib():
    """This process's resident size now."""
    return proc_field("/proc/self/status", "VmRSS:") / 1024


# ---- processes and pinning -------------------------------------------------------

def cores():
    """How many processors this process may run on."""
    return len(os.sched_getaffinity(0))


def pin(cores):
    """Pins this process (and what it starts) to CORES, "6,7" or "4-7"; an
    empty CORES leaves the affinity as it is."""
    if not cores:
        return
    cpus = set()
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    os.sched_setaffinity(0, cpus)


def run_json(cmd, env=None):
    """Runs CMD, passes its stderr through and returns the JSON object of its
    last line of output."""
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    sys.stderr.write(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def alternating(engines, round_index):
    """The engines in the order of this round: as given on even rounds,
    reversed on odd ones, so neither always runs first."""
    return list(engines) if round_index % 2 == 0 else list(engines)[::-1]


def remove_database(path):
    """Removes the database at PATH: its data file, log, graph directory and
    its directory of text index and collections, whichever exist."""
    for suffix in ("", ".kelv", ".wal", ".segments"):
        p = path + suffix
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)


# ---- text ----------------------------------------------------------------------

WORDNET = "/usr/share/wordnet"


def ensure_wordnet():
    """Installs Debian's wordnet-base (the gloss corpus) when it is missing."""
    if not os.path.exists(os.path.join(WORDNET, "data.noun")):
        subprocess.run(["apt-get", "install", "-y", "-qq", "wordnet-base"], check=True)


def glosses():
    """The glosses of WordNet 3.0 (about 117,000 short texts), in file order."""
    ensure_wordnet()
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


def word_queries(texts, count, seed, most=3):
    """COUNT queries of 1 to MOST words drawn from the words of TEXTS (seeded)."""
    import random
    rng = random.Random(seed)
    words = [w for w in " ".join(texts[:5000]).split() if w.isalpha() and len(w) > 3]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(1, most))) for _ in range(count)]


# ---- peers ---------------------------------------------------------------------

# pip name -> module name, for the peers whose names differ.
_MODULES = {"faiss-cpu": "faiss", "faiss": "faiss"}


def ensure_peers(names):
    """pip-installs the named packages whose module is missing."""
    missing = [n for n in names if importlib.util.find_spec(_MODULES.get(n, n)) is None]
    if missing:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *missing], check=True)


def available(name):
    """Whether the peer's module can be imported (without importing it)."""
    return importlib.util.find_spec(_MODULES.get(name, name)) is not None


def versions(names):
    """"name version" of kelvara and each named peer that is installed, for a
    report's header; a missing one is named as missing."""
    out = []
    for name in ["kelvara"] + list(names):
        mod_name = _MODULES.get(name, name)
        if importlib.util.find_spec(mod_name) is None:
            out.append(f"{name} missing")
            continue
        try:
            from importlib.metadata import version
            out.append(f"{name} {version('faiss-cpu' if mod_name == 'faiss' else name)}")
        except Exception:
            mod = importlib.import_module(mod_name)
            out.append(f"{name} {getattr(mod, '__version__', '?')}")
    return ", ".join(out)


def kelvara_origin():
    """Where the kelvara module this interpreter imports comes from."""
    import kelvara
    return f"kelvara {kelvara.__version__} from {os.path.dirname(kelvara.__file__)}"


class HnswlibIndex:
    """hnswlib with M and ef_construction as kelvara's benchmarks use them."""
    name = "hnswlib"

    def __init__(self, dim, capacity, metric="l2", m=M, efc=EFC):
        import hnswlib
        self.index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=dim)
        self.index.init_index(max_elements=capacity, M=m, ef_construction=efc, random_seed=42)

    def add(self, rows, first, threads=0):
        self.index.add_items(rows, np.arange(first, first + len(rows)), num_threads=threads or cores())

    def single(self, queries, ef, k=10):
        self.index.set_ef(max(ef, k))
        knn = self.index.knn_query
        return [knn(q, k=k, num_threads=1)[0][0].tolist() for q in queries]

    def batch(self, queries, ef, k=10):
        self.index.set_ef(max(ef, k))
        return self.index.knn_query(queries, k=k, num_threads=cores())[0].tolist()

    def add_synced(self, row, label, log):
        """One vector added, then appended to the open file LOG and synced: what
        a durable single write costs beside the graph."""
        self.index.add_items(row[None, :], np.array([label]), num_threads=1)
        log.write(row.tobytes())
        log.flush()
        os.fsync(log.fileno())

    def save(self, path):
        self.index.save_index(path)


class FaissIndex:
    """faiss IndexHNSWFlat (L2)."""
    name = "faiss"

    def __init__(self, dim, capacity=0, metric="l2", m=M, efc=EFC):
        import faiss
        self.faiss = faiss
        self.index = faiss.IndexHNSWFlat(dim, m, faiss.METRIC_INNER_PRODUCT if metric == "cosine" else faiss.METRIC_L2)
        self.index.hnsw.efConstruction = efc
        self.cosine = metric == "cosine"

    def _rows(self, rows):
        if not self.cosine:
            return rows
        return np.ascontiguousarray(rows / np.maximum(np.linalg.norm(rows, axis=-1, keepdims=True), 1e-30))

    def add(self, rows, first, threads=0):
        self.faiss.omp_set_num_threads(threads or cores())
        self.index.add(self._rows(rows))

    def single(self, queries, ef, k=10):
        self.faiss.omp_set_num_threads(1)
        self.index.hnsw.efSearch = max(ef, k)
        search = self.index.search
        qs = self._rows(queries)
        return [search(q[None, :], k)[1][0].tolist() for q in qs]

    def batch(self, queries, ef, k=10):
        self.faiss.omp_set_num_threads(cores())
        self.index.hnsw.efSearch = max(ef, k)
        return self.index.search(self._rows(queries), k)[1].tolist()

    def save(self, path):
        self.faiss.write_index(self.index, path)


class UsearchIndex:
    """usearch (f32, same connectivity and expansion)."""
    name = "usearch"

    def __init__(self, dim, capacity=0, metric="l2", m=M, efc=EFC):
        from usearch.index import Index
        self.index = Index(ndim=dim, metric="cos" if metric == "cosine" else "l2sq", dtype="f32",
                           connectivity=m, expansion_add=efc)

    def add(self, rows, first, threads=0):
        self.index.add(np.arange(first, first + len(rows)), rows, threads=threads or cores())

    def single(self, queries, ef, k=10):
        self.index.expansion_search = max(ef, k)
        search = self.index.search
        return [search(q, k, threads=1).keys.tolist() for q in queries]

    def batch(self, queries, ef, k=10):
        self.index.expansion_search = max(ef, k)
        return self.index.search(queries, k, threads=cores()).keys.tolist()

    def save(self, path):
        self.index.save(path)


PEERS = {"hnswlib": HnswlibIndex, "faiss": FaissIndex, "usearch": UsearchIndex}


def installed_peers(names, note=print):
    """The names of NAMES whose module is installed; each missing one is
    noted (skipped, not installed)."""
    out = []
    for name in names:
        if available(name):
            out.append(name)
        else:
            note(f"note: peer {name} is not installed: skipped "
                 f"(bash scripts/install-deps.sh --bench installs it)")
    return out
