"""A user's script: scripts/test.sh type-checks it with mypy --strict
against the stubs installed with the module, and test_typing.py runs it.

    python typing_user_script.py DIRECTORY
"""

import sys

import numpy as np

import kelvara


def embed(docs: list[str]) -> list[list[float]]:
    return [[float(len(d)), 1.0, 0.0] for d in docs]


def main(directory: str) -> None:
    path = directory + "/fruit"
    with kelvara.open(path, dimensions=3, metric="cosine", embedding_fn=embed) as db:
        db.set("apple", [1.0, 0.1, 0.0], {"colour": "red", "price": 3})
        db.set([{"id": "lime", "vector": np.array([0.1, 1.0, 0.0], dtype=np.float32), "text": "sour green lime"}])
        db.set(ids=["kiwi", "plum"], vectors=np.ones((2, 3), dtype=np.float32), metadatas=[{"colour": "green"}, {}])
        db.set("pear", document="a pear")
        hits = db.search([1.0, 0.0, 0.0], k=2, filter={"colour": {"$in": ["red", "green"]}}, max_distance=2.0)
        nearest: float = hits[0]["distance"]
        per_query = db.search_batch(np.eye(3, dtype=np.float32), k=1)
        record = db.get("apple")
        vector: list[float] = record["vector"] if record is not None else []
        ids: list[str] = list(db.ids())
        records = [r["id"] for r in db]
        text_hits = db.search_text("lime", k=3)
        fused = db.search_hybrid([0.1, 1.0, 0.0], "lime", k=3, subscores=True)
        keyword = fused[0].get("keyword_score")
        notes = db.collection("notes")
        notes.set("n1", [0.0, 0.0, 1.0])
        db.update("apple", metadata={"colour": "dark red"})
        removed: int = db.delete(["kiwi"])
        try:
            db.search_text('"unclosed', k=1)
        except kelvara.QueryError as e:
            where: int | None = e.position
            print(where)
        try:
            db.update("nosuchid", metadata={})
        except kelvara.NotFoundError as e:
            caught: kelvara.Error = e
            print(caught)
    print(repr(db), kelvara.__version__, nearest, len(per_query), vector, ids, records, len(text_hits), keyword,
          db.stats()["count"], removed, "apple" in db)
    db.close()


if __name__ == "__main__":
    main(sys.argv[1])
