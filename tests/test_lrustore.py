import copy
import cProfile
import inspect
import pickle
import pstats
import random
import subprocess
import weakref
from unittest import mock

import pytest
from conftest import PYTHON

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


def test_records_are_plain_instances_to_python_tools():
    assert str(inspect.signature(ListEntry)) == "(key, value)"
    assert str(inspect.signature(DoublyLinkedList)) == "()"
    entry = ListEntry("k", "v")
    assert weakref.ref(entry)() is entry
    entry.note = 1
    assert vars(entry) == {"note": 1}
    assert ListEntry.__module__ == "quillorandex.caching.lrustore" and ListEntry.__qualname__ == "ListEntry"
    with pytest.raises(AttributeError, match=r"^'ListEntry' object has no attribute 'missing'$"):
        entry.missing


# Python code writes something that is not a node into a link (or the
# cache's own attributes), then calls an operation: the plain algorithm's
# attribute operation raises. Each case runs in a child interpreter, so that
# a crash fails the case and not the run.
BAD_LINKS = [
    ("l = DoublyLinkedList(); l.head = 12345", "l.push('k', 1)", "AttributeError: 'int' object has no attribute 'prev'"),
    ("l = DoublyLinkedList(); l.push('a', 1); l.tail = 12345", "l.drop_tail()",
     "AttributeError: 'int' object has no attribute 'prev'"),
    ("l = DoublyLinkedList()", "l.drop_tail()", "AttributeError: 'NoneType' object has no attribute 'prev'"),
    ("l = DoublyLinkedList(); e = l.push('a', 1); l.push('b', 2); e.prev = 12345", "l.move_up(e)",
     "AttributeError: 'int' object has no attribute 'next_'"),
    ("l = DoublyLinkedList(); e = l.push('a', 1); e.next_ = 'x'", "l.move_up(e)",
     "AttributeError: 'str' object has no attribute 'prev'"),
    ("l = DoublyLinkedList()", "l.move_up(12345)", "AttributeError: 'int' object has no attribute 'prev'"),
    ("c = LightweightCache(1); c.put('a', 1); c._list.tail = 12345", "c.put('b', 2)",
     "AttributeError: 'int' object has no attribute 'prev'"),
    ("c = LightweightCache(2); c.put('a', 1); c.put('b', 2); c._map['a'].next_ = 12345", "c.get('a')",
     "AttributeError: 'int' object has no attribute 'prev'"),
    ("c = LightweightCache(2); c.put('a', 1); c.put('b', 2); c._map['b'].prev = 12345", "c.put('b', 3)",
     "AttributeError: 'int' object has no attribute 'next_'"),
    ("c = LightweightCache(); c.put('a', 1); c._map['a'] = 5", "c.get('a')",
     "AttributeError: 'int' object has no attribute 'value'"),
    ("c = LightweightCache(); c.put('a', 1); c._map['a'] = 5", "c.put('a', 2)",
     "AttributeError: 'int' object has no attribute 'prev'"),
    ("c = LightweightCache(); c._list = None", "c.put('a', 1)",
     "AttributeError: 'NoneType' object has no attribute 'push'"),
    ("l = DoublyLinkedList(); del l.head", "l.push('a', 1)",
     "AttributeError: 'DoublyLinkedList' object has no attribute 'head'"),
    ("e = ListEntry.__new__(ListEntry); l = DoublyLinkedList()", "l.move_up(e)",
     "AttributeError: 'ListEntry' object has no attribute 'prev'"),
]


@pytest.mark.parametrize("setup, operation, raised", BAD_LINKS, ids=[case[1] for case in BAD_LINKS])
def test_a_link_that_is_not_a_node_raises_what_the_plain_algorithm_raises(tree_env, setup, operation, raised):
    script = (
        "from quillorandex.caching.lrustore import DoublyLinkedList, LightweightCache, ListEntry\n"
        f"{setup}\n"
        "try:\n"
        f"    {operation}\n"
        "except Exception as e:\n"
        "    print(f'{type(e).__name__}: {e}')\n"
    )
    done = subprocess.run([PYTHON, "-c", script], env=tree_env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, raised), done.stderr


class DuckNode:
    def __init__(self, key, value):
        self.key, self.value, self.prev, self.next_ = key, value, None, None


def test_duck_typed_nodes_are_linked_as_plain_nodes_would_be():
    lst = DoublyLinkedList()
    duck = DuckNode("d", 4)
    lst.head = lst.tail = duck
    pushed = lst.push("a", 1)
    assert duck.prev is pushed and pushed.next_ is duck and lst.tail is duck
    moved = lst.move_up(duck)
    assert (moved.key, moved.value) == ("d", 4) and lst.head is moved and lst.tail is pushed
    assert pushed.next_ is None and lst.drop_tail() is pushed


def test_a_list_put_in_the_cache_by_python_code_is_called_as_python_code_would():
    calls = []

    class Recording(DoublyLinkedList):
        def push(self, key, value):
            calls.append(key)
            return super().push(key, value)

    cache = LightweightCache()
    cache._list = Recording()
    cache.put("a", 1)
    assert calls == ["a"] and keys_head_to_tail(cache) == ["a"]


def test_a_changed_list_class_is_called_through_the_interpreter(monkeypatch):
    calls = []
    push = DoublyLinkedList.push
    monkeypatch.setattr(DoublyLinkedList, "push", lambda self, key, value: calls.append(key) or push(self, key, value))
    cache = LightweightCache(1)
    cache.put("a", 1)
    cache.put("b", 2)
    assert calls == ["a", "b"] and keys_head_to_tail(cache) == ["b"]


@pytest.mark.parametrize("hold", [lambda node: node, weakref.ref], ids=["reference", "weak reference"])
def test_a_node_held_elsewhere_is_replaced_on_a_hit_and_dropped_on_eviction(hold):
    cache = LightweightCache(3)
    for key in "abc":
        cache.put(key, key.upper())
    held = hold(cache._map["b"])
    assert cache.get("b") == "B"
    node = held() if isinstance(held, weakref.ref) else held
    assert cache._map["b"] is not node and keys_head_to_tail(cache) == ["b", "c", "a"]
    tail = hold(cache._list.tail)
    cache.put("d", "D")
    assert keys_head_to_tail(cache) == ["d", "b", "c"] and cache._map["d"] is not tail
    if isinstance(tail, weakref.ref):
        assert tail() is None
    else:
        assert (tail.key, tail.value, tail.next_) == ("a", "A", None)


def test_nodes_are_made_by_the_modules_list_entry_as_python_code_would(monkeypatch):
    from quillorandex.caching import lrustore

    made = []

    class CountedEntry(lrustore.ListEntry):
        def __init__(self, key, value):
            made.append(key)
            super().__init__(key, value)

    monkeypatch.setattr(lrustore, "ListEntry", CountedEntry)
    cache = lrustore.LightweightCache(max_size=2)
    cache.put("a", 1)
    cache.put("b", 2)
    assert cache.get("a") == 1
    cache.put("c", 3)
    assert made == ["a", "b", "a", "c"]
    assert isinstance(cache._list.head, CountedEntry) and cache._list.head.key == "c"
    assert "b" not in cache and cache.get("a") == 1


# --- the cache as every caller, patch and subclass sees it ------------------
# The yardstick is the plain algorithm of bench/plain_lrustore.py.

def load_plain():
    import importlib.util

    from conftest import ROOT

    spec = importlib.util.spec_from_file_location("plain_lrustore", f"{ROOT}/bench/plain_lrustore.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.LightweightCache = module.PlainLightweightCache
    module.LightweightCache.__name__ = module.LightweightCache.__qualname__ = "LightweightCache"  # for error texts
    return module


PLAIN = load_plain()
NATIVE = pytest.importorskip("quillorandex.caching.lrustore")
WORLDS = [NATIVE, PLAIN]


def outcome(operation):
    try:
        return ("=", operation())
    except Exception as e:  # noqa: B902 - compared between the two worlds
        return (type(e).__name__, str(e))


def test_put_calls_insert_and_maybe_purge_as_patched_on_the_class_or_the_instance():
    for world in WORLDS:
        with mock.patch.object(world.LightweightCache, "_insert_and_maybe_purge") as patched:
            cache = world.LightweightCache(2)
            cache.put("a", 1)
            assert patched.call_args_list == [mock.call("a", 1)] and len(cache) == 0
        cache = world.LightweightCache(2)
        cache._insert_and_maybe_purge = mock.Mock()
        cache.put("a", 1)
        assert cache._insert_and_maybe_purge.call_count == 1 and len(cache) == 0
        del cache._insert_and_maybe_purge
        cache.put("a", 1)
        assert len(cache) == 1


def test_move_up_calls_the_lists_own_push():
    for world in WORLDS:
        pushed = []

        class Recording(world.DoublyLinkedList):
            def push(self, key, value):
                pushed.append(key)
                return super().push(key, value)

        cache = world.LightweightCache(3)
        cache._list = Recording()
        cache.put("a", 1)
        cache.put("b", 2)
        assert cache.get("a") == 1
        assert pushed == ["a", "b", "a"]


@pytest.mark.parametrize("field, operation", [("key", "get"), ("value", "put"), ("value", "get"), ("prev", "get"),
                                              ("next_", "put")])
def test_a_deleted_field_of_a_held_node_raises_as_the_plain_algorithm_does(field, operation):
    seen = []
    for world in WORLDS:
        cache = world.LightweightCache(3)
        cache.put("a", 1)
        cache.put("b", 2)
        delattr(cache._map["b"], field)
        seen.append(outcome(lambda: cache.get("b") if operation == "get" else cache.put("b", 9)))
    assert seen[0] == seen[1] and seen[0][0] == "AttributeError"


def test_a_node_the_map_no_longer_holds_is_not_reused_by_an_eviction():
    for world in WORLDS:
        cache = world.LightweightCache(2)
        cache.put("a", 1)
        cache.put("b", 2)
        held = cache._map.pop("a")
        cache._map["x"] = 0
        with pytest.raises(KeyError):
            cache.put("c", 3)
        assert (held.key, held.value) == ("a", 1)


def test_a_mapping_that_is_not_a_dict_gets_every_store():
    for world in WORLDS:
        stores = []

        class Recording(dict):
            def __setitem__(self, key, value):
                stores.append(key)
                super().__setitem__(key, value)

        cache = world.LightweightCache(3)
        cache._map = Recording()
        cache.put("a", 1)
        cache.put("b", 2)
        cache.get("a")
        cache.put("b", 5)
        assert stores == ["a", "b", "a", "b"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_the_caches_fields_are_plain_instance_attributes_that_pickle(protocol):
    cache = LightweightCache(2)
    cache.put("a", 1)
    assert sorted(vars(cache)) == ["_list", "_map", "_max_size"] and vars(cache)["_max_size"] == 2
    assert not hasattr(LightweightCache, "__slots__")
    twin = pickle.loads(pickle.dumps(cache, protocol))
    twin.put("b", 2)
    twin.put("c", 3)
    assert keys_head_to_tail(twin) == ["c", "b"] and twin.get("a") is None


def test_the_pickle_state_of_a_plain_instance_loads():
    import copyreg
    import io

    plain = PLAIN.LightweightCache(2)
    state = {"_map": {}, "_list": DoublyLinkedList(), "_max_size": 2}
    plain.__dict__.update(state)
    plain.put("a", 1)

    class AsNative(pickle.Pickler):
        def reducer_override(self, obj):
            if obj is plain:  # what a plain instance pickles to, its class the native one
                return copyreg._reconstructor, (LightweightCache, object, None), vars(obj)
            return NotImplemented

    out = io.BytesIO()
    AsNative(out).dump(plain)
    loaded = pickle.loads(out.getvalue())
    assert type(loaded) is LightweightCache and loaded.get("a") == 1
    loaded.put("b", 2)
    loaded.put("c", 3)
    assert keys_head_to_tail(loaded) == ["c", "b"]


@pytest.mark.parametrize("change", ["l.tail = None", "del l.tail", "l.head = None", "del l.head"])
@pytest.mark.parametrize("key", ["a", "b"], ids=["tail-key", "head-key"])
def test_a_get_after_python_code_changed_the_list_follows_the_algorithm(change, key):
    seen = []
    for world in WORLDS:
        cache = world.LightweightCache(3)
        cache.put("a", 1)
        cache.put("b", 2)
        exec(change, {"l": cache._list})
        answer = outcome(lambda: cache.get(key))
        seen.append((answer, describe(cache)))
    assert seen[0] == seen[1]


# The seeded comparison: random sequences of cache operations, Python-level
# changes of links and fields, nodes held elsewhere, and lists and maps of
# derived classes, run on the native cache and on the plain algorithm; every
# answer, error, recorded call and the final state must agree.

class Key:
    """A key whose hash and equality are Python code, counted."""

    def __init__(self, n, log):
        self.n, self.log = n, log

    def __hash__(self):
        self.log.append(("hash", self.n))
        return 10**6 + self.n

    def __eq__(self, other):
        self.log.append(("eq", self.n))
        return isinstance(other, Key) and other.n == self.n

    def __repr__(self):
        return f"Key({self.n})"


def is_node(obj):
    return type(obj).__name__ == "ListEntry"


def link_text(link):
    """A link as the key of the node it points at."""
    if is_node(link):
        return ("node", repr(getattr(link, "key", "<unset>")))
    return repr(link)


def node_text(node):
    if not is_node(node):
        return link_text(node)
    return (repr(getattr(node, "key", "<unset>")), repr(getattr(node, "value", "<unset>")),
            link_text(getattr(node, "prev", "<unset>")), link_text(getattr(node, "next_", "<unset>")))


def describe(cache, held=()):
    lst = getattr(cache, "_list", None)
    order, node = [], getattr(lst, "head", "<unset>")
    for _ in range(40):
        order.append(node_text(node))
        if not is_node(node):
            break
        node = getattr(node, "next_", "<unset>")
    mapping = getattr(cache, "_map", {})
    return (order, node_text(getattr(lst, "tail", "<unset>")),
            [(repr(k), node_text(v)) for k, v in list(mapping.items())], [node_text(n) for n in held])


def run_world(world, seed):
    rng = random.Random(seed)
    log = []

    class RecordingList(world.DoublyLinkedList):
        def push(self, key, value):
            log.append(("push", repr(key)))
            return super().push(key, value)

        def drop_tail(self):
            log.append(("drop_tail",))
            return super().drop_tail()

    class RecordingMap(dict):
        def __setitem__(self, key, value):
            log.append(("store", repr(key)))
            super().__setitem__(key, value)

        def __delitem__(self, key):
            log.append(("delete", repr(key)))
            super().__delitem__(key)

    keys = [0, 1, 2, 3, "a", "b", None, "junk"] + [Key(n, log) for n in range(3)]
    cache = world.LightweightCache(rng.choice([None, 1, 2, 3, 4]))
    if rng.random() < 0.3:
        cache._list = RecordingList()
    if rng.random() < 0.3:
        cache._map = RecordingMap()
    held, answers = [], []

    def node_of(key):
        node = cache._map.get(key)
        return node if hasattr(node, "__dict__") else None

    for _ in range(120):
        op = rng.choices(["put", "get", "in", "len", "hold", "release", "pop", "junk", "del_field", "set_field",
                          "link", "list"], weights=[30, 30, 8, 3, 6, 3, 2, 1, 1, 2, 2, 1])[0]
        key = rng.choice(keys)
        other = rng.choice(keys)
        field = rng.choice(["key", "value", "prev", "next_"])
        value = rng.randrange(100)
        change = rng.choice(["tail = None", "head = None", "del tail", "tail = head", "head = tail"])
        if op == "put":
            answers.append(outcome(lambda: cache.put(key, value)))
        elif op == "get":
            answers.append(outcome(lambda: cache.get(key)))
        elif op == "in":
            answers.append(outcome(lambda: key in cache))
        elif op == "len":
            answers.append(outcome(lambda: (len(cache), cache.size)))
        elif op == "hold":
            held.append(node_of(key))
        elif op == "release":
            held.clear()
        elif op == "pop":
            held.append(cache._map.pop(key, None))
        elif op == "junk":
            cache._map["junk"] = 0
        elif node_of(key) is not None and op == "del_field":
            answers.append(outcome(lambda: delattr(node_of(key), field)))
        elif node_of(key) is not None and op == "set_field":
            answers.append(outcome(lambda: setattr(node_of(key), field, value if field in ("key", "value") else
                                                   node_of(other))))
        elif node_of(key) is not None and op == "link":
            answers.append(outcome(lambda: setattr(node_of(key), rng.choice(["prev", "next_"]), node_of(other))))
        elif op == "list":
            answers.append(outcome(lambda: exec(change.replace("tail", "l.tail").replace("head", "l.head")
                                                 .replace("l.l.", "l."), {"l": cache._list})))
    return answers, log, describe(cache, held)


@pytest.mark.parametrize("seed", range(400))
def test_random_sequences_give_what_the_plain_algorithm_gives(seed):
    native, plain = (run_world(world, seed) for world in WORLDS)
    assert native[0] == plain[0], "answers and errors"
    assert native[1] == plain[1], "calls of derived lists and maps, hashes and comparisons of keys"
    assert native[2] == plain[2], "final order, map and held nodes"


def test_cache_calls_have_their_own_rows_in_a_profile():
    cache = LightweightCache(max_size=10)
    profile = cProfile.Profile()
    profile.enable()
    for i in range(1000):
        cache.put(i % 20, i)
    profile.disable()
    [(file, _, _)] = [func for func in pstats.Stats(profile).stats if func[2] == "put"]
    assert file.endswith("lrustore.cpp")
    [(_, calls, _, _, _)] = [row for func, row in pstats.Stats(profile).stats.items() if func[2] == "put"]
    assert calls == 1000


def test_autospec_of_a_cache_method_refuses_what_its_signature_refuses():
    with mock.patch.object(LightweightCache, "put", autospec=True) as put:
        cache = LightweightCache(max_size=2)
        cache.put("k", "v")
        with pytest.raises(TypeError):
            cache.put("k")
        with pytest.raises(TypeError):
            cache.put("k", "v", "extra")
    put.assert_called_once_with(cache, "k", "v")
    spec = mock.create_autospec(LightweightCache.get)
    spec(cache, "k")
    with pytest.raises(TypeError):
        spec(cache)
