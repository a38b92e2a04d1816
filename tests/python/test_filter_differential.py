"""Filters against a brute-force evaluation of the same filter in Python.

Every operator, over fields whose values mix types (integers and integral
floats, strings, booleans, nulls, lists, missing keys), on a database fresh,
reopened, and compacted after deletes and metadata updates: the filtered
search finds the exact filtered neighbours (recall@10 >= 0.99, every hit
passes), count() and delete_by_filter() select exactly the passing records.
"""
import random

import numpy as np
import pytest

import kelvara

N = 2500
DIM = 8
K = 10
QUERIES = 12


def json_equal(a, b):
    """The store's JSON equality: 7 and 7.0 differ, True and 1 differ."""
    kinds = (bool, int, float, str, type(None), list, dict)
    ka = next(k for k in kinds if isinstance(a, k))
    kb = next(k for k in kinds if isinstance(b, k))
    if ka is not kb:
        return False
    if ka is list:
        return len(a) == len(b) and all(json_equal(x, y) for x, y in zip(a, b))
    if ka is dict:
        return a.keys() == b.keys() and all(json_equal(a[k], b[k]) for k in a)
    return a == b


def number(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def op_matches(op, operand, present, value):
    if op == "$eq":
        return present and json_equal(value, operand)
    if op == "$ne":
        return not (present and json_equal(value, operand))
    if op == "$in":
        return present and any(json_equal(value, o) for o in operand)
    if op == "$contains":
        return present and isinstance(value, str) and operand in value
    x = number(value) if present else None
    if x is None:
        return False
    bound = float(operand)
    return {"$gt": x > bound, "$gte": x >= bound, "$lt": x < bound, "$lte": x <= bound}[op]


def matches(flt, meta):
    for key, cond in flt.items():
        if key == "$and":
            ok = all(matches(f, meta) for f in cond)
        elif key == "$or":
            ok = any(matches(f, meta) for f in cond)
        elif key == "$not":
            ok = not matches(cond, meta)
        else:
            present, value = key in meta, meta.get(key)
            ops = cond if isinstance(cond, dict) else {"$eq": cond}
            ok = all(op_matches(op, operand, present, value) for op, operand in ops.items())
        if not ok:
            return False
    return True


def random_metadata(rng, i):
    meta = {}
    r = rng.random()
    if i == 0 or r < 0.7:
        meta["n"] = rng.randrange(10)
    elif r < 0.8:
        meta["n"] = float(rng.randrange(10))  # integral float: never equal to the integer
    elif r < 0.85:
        meta["n"] = rng.randrange(10) + 0.5
    elif r < 0.9:
        meta["n"] = str(rng.randrange(10))  # a string under a numeric field
    if i == 0 or rng.random() < 0.85:
        meta["s"] = rng.choice(["a", "b", "ab", "ba", "c", ""])
    elif rng.random() < 0.5:
        meta["s"] = 5  # a number under a string field
    r = rng.random()
    if i == 0 or r < 0.6:
        meta["b"] = rng.random() < 0.3
    elif r < 0.7:
        meta["b"] = 1
    r = rng.random()
    if r < 0.05:
        meta["x"] = None
    elif r < 0.1:
        meta["x"] = ["a"]
    elif r < 0.12:
        meta["x"] = {"k": 1}
    return meta


def every_operator():
    """At least one filter per operator and per way of combining them."""
    return [
        {"n": 3},
        {"n": 3.0},
        {"n": 3.5},
        {"n": {"$eq": 7}},
        {"n": {"$ne": 7}},
        {"n": {"$ne": 7.0}},
        {"s": {"$ne": "a"}},
        {"s": {"$ne": 5}},
        {"b": {"$ne": True}},
        {"b": True},
        {"x": None},
        {"x": {"$ne": None}},
        {"x": ["a"]},
        {"n": {"$gt": 4}},
        {"n": {"$gte": 4}},
        {"n": {"$lt": 2}},
        {"n": {"$lte": 2}},
        {"n": {"$gte": 2, "$lt": 6}},
        {"n": {"$in": [1, 2, 3, 4, 5, 6, 7, 8]}},
        {"n": {"$in": [1, 2.0, 3.5]}},
        {"n": {"$in": []}},
        {"s": {"$in": ["a", "b", "c", "zz"]}},
        {"s": {"$in": ["a", 5]}},
        {"s": {"$contains": "a"}},
        {"s": {"$contains": ""}},
        {"$not": {"n": 3}},
        {"$not": {"n": {"$lt": 5}}},
        {"$not": {"$not": {"s": "a"}}},
        {"$not": {"s": {"$contains": "b"}}},
        {"$and": [{"n": {"$ne": 1}}, {"s": {"$ne": "a"}}]},
        {"$or": [{"n": {"$ne": 1}}, {"b": True}]},
        {"$or": [{"s": "c"}, {"$not": {"n": {"$gte": 1}}}]},
        {"$and": [{"$not": {"b": False}}, {"n": {"$in": [0, 1, 2, 3, 4]}}]},
        {"missing": {"$ne": 1}},
        {"$and": []},
        {"$or": []},
    ]


class Reference:
    """The records as Python holds them: the truth every answer is checked against."""

    def __init__(self, ids, vectors, metas):
        self.rows = {i: (v, m) for i, v, m in zip(ids, vectors, metas)}

    def passing(self, flt):
        return {i for i, (_, m) in self.rows.items() if matches(flt, m)}

    def top_k(self, q, ids):
        ids = sorted(ids)
        if not ids:
            return []
        x = np.stack([self.rows[i][0] for i in ids]).astype(np.float64)
        d = ((x - q.astype(np.float64)) ** 2).sum(1)
        order = np.argsort(d, kind="stable")[:K]
        return [ids[j] for j in order]


def check_state(db, ref, queries, filters, state):
    for flt in filters:
        passing = ref.passing(flt)
        assert db.count(flt) == len(passing), (state, flt)
        hits = total = 0
        for q in queries:
            truth = ref.top_k(q, passing)
            got = [r["id"] for r in db.search(q, K, ef=128, filter=flt)]
            assert set(got) <= passing, (state, flt)
            assert len(got) == len(set(got)) <= K
            hits += len(set(got) & set(truth))
            total += len(truth)
        assert total == 0 or hits / total >= 0.99, (state, flt, hits, total)


@pytest.mark.parametrize("seed", [7])
def test_filters_agree_with_brute_force_fresh_reopened_compacted(tmp_path, seed):
    rng = random.Random(seed)
    nprng = np.random.default_rng(seed)
    ids = [f"r{i}" for i in range(N)]
    vectors = nprng.normal(size=(N, DIM)).astype(np.float32)
    metas = [random_metadata(rng, i) for i in range(N)]
    queries = nprng.normal(size=(QUERIES, DIM)).astype(np.float32)
    filters = every_operator()
    ref = Reference(ids, vectors, metas)
    path = str(tmp_path / "db")

    db = kelvara.open(path, dimensions=DIM)
    db.set(ids=ids, vectors=vectors, metadatas=metas)
    check_state(db, ref, queries, filters, "fresh")
    db.close()

    db = kelvara.open(path)
    check_state(db, ref, queries, filters, "reopened")

    # Deletes and metadata updates, then compaction renumbers the slots.
    gone = rng.sample(ids, N // 10)
    for i in gone:
        db.delete(i)
        del ref.rows[i]
    for i in rng.sample(sorted(ref.rows), 100):
        meta = random_metadata(rng, 1)
        db.update(i, metadata=meta)
        ref.rows[i] = (ref.rows[i][0], meta)
    check_state(db, ref, queries, filters, "after deletes")
    db.compact()
    check_state(db, ref, queries, filters, "compacted")
    db.close()

    db = kelvara.open(path)
    check_state(db, ref, queries, filters, "compacted and reopened")
    # delete_by_filter removes exactly the passing records, negations included.
    for flt in ({"s": {"$ne": "a"}, "n": {"$lt": 5}}, {"$not": {"b": True}}):
        passing = ref.passing(flt)
        assert db.delete_by_filter(flt) == len(passing), flt
        for i in passing:
            del ref.rows[i]
        assert len(db) == len(ref.rows)
        assert {i for i in ref.rows if db.exists(i)} == set(ref.rows)
    check_state(db, ref, queries, filters[:8], "after delete_by_filter")
    db.close()
