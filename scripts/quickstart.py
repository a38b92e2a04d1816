"""A first look at kelvara: open a database on disk, write records with
metadata, search with a filter, close, reopen and search again.

    python3 scripts/quickstart.py [directory]

Without a directory the database lives in a temporary directory that is
removed at the end; with one, it stays there.
"""

import sys
import tempfile
from pathlib import Path

import numpy as np

import kelvara


def show(title, hits):
    print(title)
    for h in hits:
        print(f"  {h['id']:<10} distance={h['distance']:.4f} score={h['score']:.4f} {h['metadata']}")


def main():
    if len(sys.argv) > 1:
        base = Path(sys.argv[1])
        base.mkdir(parents=True, exist_ok=True)
        run(base)
    else:
        with tempfile.TemporaryDirectory(prefix="kelvara-") as directory:
            run(Path(directory))


def run(base):
    path = str(base / "quickstart")
    rng = np.random.default_rng(7)
    names = ["apple", "banana", "cherry", "date", "elder", "fig", "grape", "honeydew"]
    vectors = rng.random((len(names), 8), dtype=np.float32)
    query = vectors[2] + 0.01

    db = kelvara.open(path, dimensions=8, metric="cosine")
    db.set([
        {"id": name, "vector": vectors[i], "metadata": {"kind": "berry" if i % 2 else "tree", "rank": i}}
        for i, name in enumerate(names)
    ])
    print(f"wrote {len(db)} records to {path}")
    show("nearest 3:", db.search(query, 3))
    show("nearest 3 trees ranked above 2:",
         db.search(query, 3, filter={"kind": "tree", "rank": {"$gt": 2}}))
    db.close()

    reopened = kelvara.open(path)
    print(f"reopened: {reopened.stats()}")
    show("nearest 3 trees ranked above 2, after reopening:",
         reopened.search(query, 3, filter={"kind": "tree", "rank": {"$gt": 2}}))
    reopened.close()


if __name__ == "__main__":
    main()
