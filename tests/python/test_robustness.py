"""Hostile input: deep and self-referencing containers, and user code that
changes a container while it is being converted. Each must raise a Python
exception or succeed, never crash (these run under AddressSanitizer too).
Nesting has a limit of its own, below the interpreter's recursion limit."""

import re

import pytest

import kelvara

V = [1.0, 2.0, 3.0]


def nested(depth, leaf, wrap):
    value = leaf
    for _ in range(depth):
        value = wrap(value)
    return value


DEEP_METADATA = "metadata nests dicts and lists deeper than 100 levels (or holds itself)"
DEEP_FILTER = "Filter nests $and, $or and $not deeper than 100 levels (or holds itself)"


def test_self_referencing_metadata(db):
    d = {}
    d["self"] = d
    with pytest.raises(kelvara.InvalidArgumentError, match=re.escape(DEEP_METADATA)):
        db.set("a", V, d)
    lst = []
    lst.append(lst)
    with pytest.raises(kelvara.InvalidArgumentError, match=re.escape(DEEP_METADATA)):
        db.set("a", V, {"l": lst})
    assert len(db) == 0


def test_deep_metadata(db):
    with pytest.raises(kelvara.InvalidArgumentError, match=re.escape(DEEP_METADATA)):
        db.set("a", V, nested(100_000, 1, lambda v: {"k": v}))
    with pytest.raises(kelvara.InvalidArgumentError, match=re.escape(DEEP_METADATA)):
        db.set("a", V, {"k": nested(100_000, 1, lambda v: [v])})
    # 100 levels (the dict given counts) round-trip; 101 are refused.
    value = nested(50, 1, lambda v: {"k": [v]})
    db.set("a", V, value)
    assert db.get("a")["metadata"] == value
    with pytest.raises(kelvara.InvalidArgumentError, match=re.escape(DEEP_METADATA)):
        db.set("b", V, {"x": value})
    assert list(db.ids()) == ["a"]


def test_deep_and_self_referencing_filters(db):
    db.set("a", V, {"a": 1})
    assert db.count(nested(99, {"a": 1}, lambda v: {"$and": [v]})) == 1
    for flt in (nested(100_000, {"a": 1}, lambda v: {"$not": v}), nested(100, {"a": 1}, lambda v: {"$and": [v]})):
        with pytest.raises(kelvara.InvalidArgumentError) as e:
            db.count(flt)
        assert str(e.value) == DEEP_FILTER
    loop = {}
    loop["$not"] = loop
    with pytest.raises(kelvara.InvalidArgumentError, match=re.escape(DEEP_FILTER)):
        db.count(loop)
    or_loop = {"$or": []}
    or_loop["$or"].append(or_loop)
    with pytest.raises(kelvara.InvalidArgumentError, match=re.escape(DEEP_FILTER)):
        db.delete_by_filter(or_loop)
    assert len(db) == 1


class Clearing:
    """A number whose conversion empties the container it sits in."""

    def __init__(self, container):
        self.container = container

    def __float__(self):
        self.container.clear()
        return 0.5

    def __index__(self):
        self.container.clear()
        return 1


def test_float_that_clears_its_list(db):
    vec = [0.0, 0.0, 0.0]
    vec[1] = Clearing(vec)
    vec[2] = 7.0
    # The conversion keeps its own reference to each element; the list ends
    # early and the short vector is refused by the store.
    with pytest.raises(ValueError):
        db.set("a", vec)

    meta_list = [1, 2, 3]
    meta_list.insert(1, Clearing(meta_list))
    db.set("b", V, {"m": meta_list})
    assert db.get("b")["metadata"]["m"] == [1, 1]


def test_float_that_clears_its_dict(db):
    meta = {"a": 1}
    meta["b"] = Clearing(meta)
    meta["c"] = 3
    with pytest.raises(RuntimeError, match="changed size"):
        db.set("a", V, meta)
    assert len(db) == 0


def test_conversion_that_clears_an_item_list(db):
    items = [{"id": "a", "vector": V}, None, {"id": "c", "vector": V}]
    items[1] = {"id": "b", "vector": [1.0, Clearing(items), 3.0]}
    assert db.set(items) == 2
    assert sorted(db.ids()) == ["a", "b"]


def test_filter_operand_that_clears_its_dict(db):
    db.set("a", V, {"x": 1})
    ops = {"$gt": 0}
    ops["$lt"] = Clearing(ops)
    ops["$ne"] = 5
    assert db.count({"x": ops}) == 0  # 1 > 0, 1 < 0.5 fails


def test_query_list_cleared_during_conversion(db):
    q = [0.0, 0.0, 0.0]
    q[0] = Clearing(q)
    with pytest.raises(ValueError):
        db.search(q, 1)
