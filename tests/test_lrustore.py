import copy
import inspect
import pickle

import pytest

from quillorandex.caching.base import BaseCache
from quillorandex.caching.lrustore import DoublyLinkedList, LightweightCache, ListEntry


def keys_head_to_tail(cache):
    keys, node = [], cache._list.head
    while node is not None:
        keys.append(node.key)
        node = node.next_
    return keys


def test_classes_and_members_as_declared():
    assert LightweightCache.__bases__ == (BaseCache,)
    assert ListEntry.__bases__ == (object,) and DoublyLinkedList.__bases__ == (object,)
    assert LightweightCache.__doc__ == "Uses LRU for pruning"
    assert LightweightCache.put.__doc__.startswith("Inserts a key/value pair into the cache")
    assert "Typically the hash of a layer spec and its dependencies." in LightweightCache.get.__doc__
    assert str(inspect.signature(LightweightCache)) == "(max_size=None)"
    assert isinstance(LightweightCache.size, property)


# Each case: max_size, operations, the keys held afterwards (most recent first).
@pytest.mark.parametrize(
    "max_size, operations, held",
    [
        (2, [("put", "a", 1), ("put", "b", 2), ("get", "a"), ("put", "c", 3)], ["c", "a"]),
        (2, [("put", "a", 1), ("put", "b", 2), ("in", "a"), ("put", "c", 3)], ["c", "b"]),
        (2, [("put", "a", 1), ("put", "b", 2), ("put", "a", 9), ("put", "c", 3)], ["c", "a"]),
        (None, [("put", k, k) for k in range(50)], list(range(49, -1, -1))),
        (1, [("put", "a", 1), ("put", "b", 2)], ["b"]),
        (3, [("put", "a", 1), ("get", "missing"), ("put", "b", 2)], ["b", "a"]),
    ],
)
def test_recency_order_and_eviction(max_size, operations, held):
    cache = LightweightCache(max_size)
    for op, key, *value in operations:
        if op == "put":
            assert cache.put(key, value[0]) is None
        elif op == "get":
            cache.get(key)
        else:
            assert key in cache
    assert keys_head_to_tail(cache) == held
    assert set(cache._map) == set(held)
    assert len(cache) == cache.size == len(held)
    if held:
        assert cache._list.tail.key == held[-1]


def test_put_of_a_held_key_keeps_its_first_value():
    cache = LightweightCache()
    cache.put("a", 1)
    cache.put("a", 9)
    assert len(cache) == 1
    assert cache.get("a") == 1


def test_dropped_key_put_again_enters_with_the_new_value():
    cache = LightweightCache(1)
    cache.put("a", 1)
    cache.put("b", 2)
    cache.put("a", 3)
    assert cache.get("a") == 3 and cache.get("b") is None


def test_stored_none_is_told_apart_from_a_miss_by_membership():
    cache = LightweightCache()
    cache.put("a", None)
    assert cache.get("a") is None and "a" in cache
    assert cache.get("b") is None and "b" not in cache


def test_key_none_is_stored_but_never_reported():
    cache = LightweightCache(2)
    cache.put(None, "v")
    cache.put(None, "w")
    assert len(cache) == 1
    assert cache.get(None) is None
    assert None not in cache
    cache.put("a", 1)
    cache.put("b", 2)
    assert len(cache) == 2 and None not in cache._map


def test_unhashable_key_is_the_hosts_type_error():
    with pytest.raises(TypeError, match="unhashable"):
        LightweightCache().put([], 1)


def test_keys_compare_by_host_equality():
    cache = LightweightCache()
    cache.put(1, "int")
    assert cache.get(1.0) == "int" and True in cache


def test_length_never_exceeds_the_limit():
    cache = LightweightCache(3)
    for i in range(100):
        cache.put(i % 7, i)
        cache.get((i * 3) % 7)
        assert len(cache) <= 3
    assert set(cache._map) == set(keys_head_to_tail(cache))


def test_list_operations_relink_as_described():
    lst = DoublyLinkedList()
    assert lst.head is None and lst.tail is None
    a = lst.push("a", 1)
    b = lst.push("b", 2)
    assert (lst.head, lst.tail, b.next_, a.prev) == (b, a, a, b)
    moved = lst.move_up(a)
    assert moved is not a and (moved.key, moved.value) == ("a", 1)
    assert lst.head is moved and lst.tail is b and b.next_ is None
    dropped = lst.drop_tail()
    assert dropped is b and lst.tail is moved and moved.next_ is None
    single = DoublyLinkedList()
    only = single.push("x", 0)
    assert single.drop_tail() is only and single.tail is only


def test_entry_fields_are_plain_attributes():
    entry = ListEntry("k", "v")
    assert (entry.key, entry.value, entry.prev, entry.next_) == ("k", "v", None, None)
    entry.value = 5
    assert entry.value == 5


@pytest.mark.parametrize("max_size", [0, -1])
def test_limit_below_one_entry_is_refused(max_size):
    with pytest.raises(ValueError, match="max_size must be None or at least 1"):
        LightweightCache(max_size)


def test_put_goes_through_the_objects_own_insert_and_maybe_purge():
    class Counting(LightweightCache):
        inserted = 0

        def _insert_and_maybe_purge(self, key, value):
            self.inserted += 1
            super()._insert_and_maybe_purge(key, value)

    cache = Counting(1)
    assert cache.put("a", 1) is None and cache.put("b", 2) is None
    assert cache.inserted == 2 and list(cache._map) == ["b"]


@pytest.mark.parametrize("duplicate", [lambda c: pickle.loads(pickle.dumps(c)), copy.deepcopy])
def test_a_cache_pickles_and_copies_with_its_recency_order(duplicate):
    cache = LightweightCache(3)
    for key in "abcd":
        cache.put(key, key.upper())
    cache.get("b")
    twin = duplicate(cache)
    assert keys_head_to_tail(twin) == ["b", "d", "c"] and twin._map["c"] is twin._list.tail
    twin.put("e", "E")
    assert sorted(twin._map) == ["b", "d", "e"] and twin.get("d") == "D"
    assert keys_head_to_tail(cache) == ["b", "d", "c"], "the original is left as it was"
