import pytest

import kelvara

ROWS = {
    "a": {"age": 25, "city": "Oslo", "tags": ["x", "y"], "vip": True, "name": "anna"},
    "b": {"age": 35, "city": "Rome", "tags": ["y"], "vip": False, "name": "bert"},
    "c": {"age": 45.5, "city": "Oslo", "name": "carl", "meta": {"k": 1}},
    "d": {"age": 5, "$exists": True, "none": None},
}


@pytest.fixture
def fdb():
    db = kelvara.open(":memory:", dimensions=2)
    for i, (rid, meta) in enumerate(ROWS.items()):
        db.set(rid, [float(i), 1.0], meta)
    return db


# filter -> ids it selects
SELECTS = [
    ({"$and": []}, "abcd"),
    ({"$or": []}, ""),
    ({"city": "Oslo"}, "ac"),
    ({"city": {"$eq": "Oslo"}}, "ac"),
    ({"city": {"$ne": "Oslo"}}, "bd"),
    ({"age": {"$gt": 30}}, "bc"),
    ({"age": {"$gte": 35, "$lt": 45.5}}, "b"),
    ({"age": {"$lte": True}}, ""),
    ({"age": {"$gte": True}}, "abcd"),
    ({"city": {"$in": ["Rome", "Paris"]}}, "b"),
    ({"city": {"$in": []}}, ""),
    ({"name": {"$contains": "er"}}, "b"),
    ({"name": {"$contains": ""}}, "abc"),
    ({"tags": ["x", "y"]}, "a"),
    ({"meta": {"$eq": {"k": 1}}}, "c"),
    ({"none": None}, "d"),
    ({"city": "Oslo", "age": {"$lt": 30}}, "a"),
    ({"$or": [{"city": "Rome"}, {"age": 5}]}, "bd"),
    ({"$not": {"city": "Oslo"}}, "bd"),
    ({"$not": {"city": "Oslo", "vip": True}}, "bcd"),
    # $and wins over $or, $or over $not; the rest of the dict is ignored.
    ({"$and": [{"city": "Oslo"}], "$or": [{"city": "Rome"}], "age": 25}, "ac"),
    ({"$not": {"city": "Oslo"}, "$or": [{"vip": True}]}, "a"),
    ({"$and": [{"$or": [{"age": 25}, {"age": 35}]}, {"$not": {"vip": False}}]}, "a"),
]


@pytest.mark.parametrize("flt, ids", SELECTS)
def test_filter_selects(fdb, flt, ids):
    assert fdb.count(flt) == len(ids)
    # delete_by_filter removes exactly the same records.
    assert fdb.delete_by_filter(flt) == len(ids)
    assert sorted(fdb.ids()) == sorted(set("abcd") - set(ids))


REFUSED = [
    # A dollar key at any level is an operator, never a field name.
    ({"$exists": True}, "Unknown filter operator: $exists"),
    ({"$xor": [{"a": 1}]}, "Unknown filter operator: $xor"),
    ({"$OR": [{"a": 1}]}, "Unknown filter operator: $OR"),
    ({"$where": "x"}, "Unknown filter operator: $where"),
    ({"$or": [{"$and": [{"$where": 1}]}]}, "Unknown filter operator: $where"),
    ({"g": {"$lt": float("nan")}}, "Filter value for 'g' is NaN, which no value can be compared with"),
    ({"meta": {"k": 1}}, "Unknown filter operator: k"),
    ({"a": {"$EQ": 1}}, "Unknown filter operator: $EQ"),
    ({"a": {"$nin": [1]}}, "Unknown filter operator: $nin"),
    ({"a": {"$and": [1]}}, "Unknown filter operator: $and"),
    ({"$and": {"a": 1}}, "$and must be an array of filters"),
    ({"$and": None}, "$and must be an array of filters"),
    ({"$and": ({"a": 1},)}, "$and must be an array of filters"),
    ({"$and": [{"a": 1}, 5]}, "Each $and element must be a dict"),
    ({"$or": "x"}, "$or must be an array of filters"),
    ({"$or": [[]]}, "Each $or element must be a dict"),
    ({"$not": [{"a": 1}]}, "$not must be a filter dict"),
    # The first rule that applies decides: $and's error wins over $or's.
    ({"$or": 1, "$and": 1}, "$and must be an array of filters"),
    ({"$not": 1, "$or": 1}, "$or must be an array of filters"),
    # Errors surface in iteration order.
    ({"a": {"$gt": "x"}, "b": {"$bad": 1}}, "Filter operator $gt on field 'a' needs a number, got str"),
    ({"b": {"$bad": 1}, "a": {"$gt": "x"}}, "Unknown filter operator: $bad"),
    ({"$and": [{"a": {"$bad": 1}}, 5]}, "Unknown filter operator: $bad"),
    # Whatever is wrong inside a filter is a bad filter (InvalidArgumentError,
    # a ValueError); an operand of the wrong type names the operator and the
    # field.
    ({"a": {"$in": (1, 2)}}, "Filter operator $in on field 'a' needs a list, got tuple"),
    ({"a": {"$contains": 5}}, "Filter operator $contains on field 'a' needs a str, got int"),
    ({"age": {"$lt": "5"}}, "Filter operator $lt on field 'age' needs a number, got str"),
    ({"a": {"$lte": None}}, "Filter operator $lte on field 'a' needs a number, got NoneType"),
    # A value JSON cannot hold would match nothing (or, before, null).
    ({"a": float("nan")},
     "Filter value for 'a' is not a finite number (NaN and infinity have no JSON form)"),
    ({"a": {"$in": [1, 2**64]}}, "Filter value for 'a' is an integer outside the signed 64-bit range"),
    ({1: 2}, "filter field must be str, not 'int'"),
    ({"a": {1: 2}}, "filter operator must be str, not 'int'"),
    ({"a": (1, 2)},
     "Filter value for 'a' has unsupported type 'tuple' (supported: str, int, float, bool, None, list, dict)"),
    ({"a": {"$in": [(1, 2)]}},
     "Filter value for 'a' has unsupported type 'tuple' (supported: str, int, float, bool, None, list, dict)"),
    ({"a": {"$eq": {"k": object()}}},
     "Filter value for 'a' field 'k' has unsupported type 'object' (supported: str, int, float, bool, None, list, "
     "dict)"),
]


@pytest.mark.parametrize("flt, message", REFUSED)
def test_refused_filters(fdb, flt, message):
    for method in (fdb.count, fdb.delete_by_filter):
        with pytest.raises(kelvara.InvalidArgumentError) as e:
            method(flt)
        assert str(e.value) == message
    assert len(fdb) == 4


@pytest.mark.parametrize("flt", [{}, {"age": {}}, {"age": {}, "city": {}}])
def test_a_filter_without_conditions_counts_all_but_deletes_nothing(fdb, flt):
    assert fdb.count(flt) == 4
    with pytest.raises(kelvara.InvalidArgumentError) as e:
        fdb.delete_by_filter(flt)
    assert str(e.value) == ('delete_by_filter() needs a filter with at least one condition; '
                            'to delete every record, pass {"$and": []}')
    assert len(fdb) == 4


def test_filter_argument_must_be_a_dict(fdb):
    with pytest.raises(TypeError, match="^argument 'filter': "):
        fdb.count([{"a": 1}])
    with pytest.raises(TypeError, match="^argument 'filter': "):
        fdb.delete_by_filter(None)
    assert fdb.count(None) == 4


def test_dict_subclasses_are_filters(fdb):
    class D(dict):
        pass

    assert fdb.count(D(city=D({"$eq": "Oslo"}))) == 2
    assert fdb.count({"$and": [D(vip=True)]}) == 1


def test_records_without_metadata_key_never_match_positive_conditions(fdb):
    fdb.set("e", [9.0, 9.0])
    assert fdb.count({"city": {"$ne": "Oslo"}}) == 3
    assert fdb.count({}) == 5
