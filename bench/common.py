"""Helpers the benchmark comparison scripts share."""
import os
import shutil
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ensure_data(prefix, n, d, q):
    """Makes PREFIX.base/.query/.gt.npy with shared/bench/make_dataset.py when missing."""
    if os.path.exists(prefix + ".gt.npy"):
        return
    os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
    script = os.path.join(ROOT, "..", "shared", "bench", "make_dataset.py")
    subprocess.run([sys.executable, script, "--n", str(n), "--d", str(d), "--q", str(q),
                    "--out", prefix], check=True)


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
    """Mean fraction of each query's true 10 nearest that the search found."""
    hits = sum(len(set(f[:10]) & set(g[:10])) for f, g in zip(found, gt))
    return hits / (10 * len(gt))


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


def remove_database(path):
    """Removes the database at PATH: its data file, log, graph directory and
    its directory of text index and collections, whichever exist."""
    for suffix in ("", ".kelv", ".wal", ".segments"):
        p = path + suffix
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)
