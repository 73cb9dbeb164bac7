"""The concurrency utilities: the sized iterator, the cancellable sequence,
the child-process line reader and the parallel map."""
import sys
import threading
from collections import deque

from harness import Figure, same

MODULES = ["collections", "subprocesses", "threading_"]
ELEMENTS = 200_000
LINES = 100_000
MAP_ITEMS = 2_000


def drain(iterable):
    deque(iterable, maxlen=0)


def collections_figures():
    import plain_collections
    from dorv.utils.collections import PresizedIterator

    data = list(range(ELEMENTS))

    def check():
        for cls in (PresizedIterator,):
            it = cls(5, range(3))
            other = plain_collections.PresizedIterator(5, range(3))
            same((len(it), it.progress, list(it)), (len(other), other.progress, list(other)))

    def run_of(cls):
        def run(n):
            for _ in range(n):
                it = cls(ELEMENTS, data)
                drain(it)
                len(it)
                it.progress
        return run

    return [Figure("collections", "PresizedIterator over %d elements, then len and progress" % ELEMENTS,
                   run_of(PresizedIterator), run_of(plain_collections.PresizedIterator), check=check,
                   floor=lambda n: [drain(iter(data)) for _ in range(n)],
                   note="floor: the list's own iterator drained the same way")]


def subprocesses_figures():
    import plain_subprocesses
    from dorv.files.utils import subprocesses

    data = list(range(ELEMENTS))
    token = threading.Event()
    child = [sys.executable, "-c", "import sys; sys.stdout.write('line of output\\n' * %d)" % LINES]

    def check():
        for t in (token, None):
            same(list(subprocesses.cancelable_sequence(range(5), t)),
                 list(plain_subprocesses.cancelable_sequence(range(5), t)))
        same(list(subprocesses.run_and_terminate(None, child[:2] + ["print('a'); print('b')"])),
             list(plain_subprocesses.run_and_terminate(None, child[:2] + ["print('a'); print('b')"])))

    def seq(module, t):
        return lambda n: [drain(module.cancelable_sequence(data, t)) for _ in range(n)]

    def lines(module):
        return lambda n: [drain(module.run_and_terminate(token, child)) for _ in range(n)]

    floor = lambda n: [drain(iter(data)) for _ in range(n)]  # noqa: E731
    return [
        Figure("subprocesses", "cancelable_sequence with a token, %d elements" % ELEMENTS,
               seq(subprocesses, token), seq(plain_subprocesses, token), floor=floor, check=check,
               note="floor: the list's own iterator drained the same way"),
        Figure("subprocesses", "cancelable_sequence without a token, %d elements" % ELEMENTS,
               seq(subprocesses, None), seq(plain_subprocesses, None), floor=floor),
        Figure("subprocesses", "run_and_terminate reading %d lines of a child, with a token" % LINES,
               lines(subprocesses), lines(plain_subprocesses), n=1, rounds=11,
               note="the child's start and its pipe are a fixed share of both sides"),
    ]


def threading_figures():
    import plain_threading_
    from dorv.utils.threading_ import async_map

    items = list(range(MAP_ITEMS))

    def identity(x):
        return x

    def check():
        same(sorted(async_map(items, identity)), sorted(plain_threading_.async_map(items, identity)))

    return [Figure("threading_", "async_map over %d trivial items" % MAP_ITEMS,
                   lambda n: [drain(async_map(items, identity)) for _ in range(n)],
                   lambda n: [drain(plain_threading_.async_map(items, identity)) for _ in range(n)],
                   check=check, n=1, rounds=21,
                   note="the pool's threads and their hand-overs of the lock are most of both sides")]


def figures():
    return collections_figures() + subprocesses_figures() + threading_figures()
