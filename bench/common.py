"""Helpers the benchmark comparison scripts share."""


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
