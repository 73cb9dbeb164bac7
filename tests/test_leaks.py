"""Each native callable driven many times: the interpreter's count of
allocated blocks must not grow with the number of calls."""
import contextlib
import pytest
from leakcheck import block_growth

import qx_classes
import qx_contexts
import qx_errors
import qx_functions
import qx_generators
from quillorandex.caching.base import DictCache
from quillorandex.caching.lrustore import DoublyLinkedList, LightweightCache, ListEntry
from quillorandex.reqscope import CallContext
from quillorandex.resources.outcomestash import PreprocessingResultsAccess

CALLS = 100_000
# Far below one block per call: what caches and free lists may still hold.
ALLOWED_GROWTH = 2_000


class Request:
    environ = {"auth_token": {"email": "e@x", "sub": "u"}, "auth_token_raw": "raw"}

    def get_json(self):
        return {"projectId": 1}


def expect_type_error(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError:
        return
    raise AssertionError("no TypeError")


def generator_cycle():
    gen = qx_generators.count_up(3, [])
    next(gen)
    gen.send(1)
    gen.close()
    gen = qx_generators.count_up(2, [])
    next(gen)
    try:
        gen.throw(KeyError("k"))
    except KeyError:
        pass
    list(qx_generators.count_up(2, []))
    gen = qx_generators.yield_in_context(contextlib.nullcontext(), (1, 2))
    next(gen)
    del gen


def cache_workload():
    cache = LightweightCache(8)
    state = {"i": 0}

    def step():
        i = state["i"] = state["i"] + 1
        cache.put(i % 13, i)
        cache.get((i * 7) % 13)
        (i % 5) in cache
        len(cache)
        cache.size

    return step


def list_workload():
    lst = DoublyLinkedList()

    def step():
        entry = lst.push("k", "v")
        lst.move_up(entry)
        if lst.head is not lst.tail:
            lst.drop_tail()
        ListEntry(1, 2)

    return step


def store_workload():
    store = PreprocessingResultsAccess(DictCache())

    def step():
        store.set_results("s", "complete", metadata={"m": 1})
        store.get_results("s")
        store.get_status("s")
        store.get_metadata("missing")

    return step


def context_workload():
    request = Request()

    def step():
        context = CallContext.from_flask_request(request)
        context.push(a=1, project_id=2)
        context.user_unique_id

    return step


def runtime_workload():
    def fail(value):
        raise KeyError(value)

    def step():
        qx_functions.signature_demo(1, 2, 3, c=4, z=5)
        expect_type_error(qx_functions.signature_demo)
        expect_type_error(qx_functions.keyword_only, 1, 2)
        qx_functions.adder(1)(2)
        qx_contexts.run_with(contextlib.nullcontext(3), lambda v: v)
        qx_contexts.run_with(contextlib.suppress(KeyError), fail)
        qx_errors.catch_ordinary(lambda: 1 / 0, lambda e: None)
        try:
            qx_errors.raise_as(ValueError, "x")
        except ValueError:
            pass
        qx_classes.Failure(1)
        qx_classes.Widget(2).size

    return step


@pytest.mark.timeout(600)
@pytest.mark.parametrize(
    "make_step",
    [cache_workload, list_workload, store_workload, context_workload, runtime_workload, lambda: generator_cycle],
    ids=["cache", "list", "store", "context", "runtime", "generators"],
)
def test_no_growth_over_many_calls(make_step):
    growth = block_growth(make_step(), CALLS, warm_up=2_000)
    assert growth < ALLOWED_GROWTH, "%d blocks more after %d calls" % (growth, CALLS)
