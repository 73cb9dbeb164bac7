"""The concurrency utilities' lazy sequences against plain-Python generators
doing the same, and the parallel map against ThreadPoolExecutor.map; one
interleaved run, best of several rounds, ratios printed."""
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "build", "python"))

from dorv.files.utils.subprocesses import CanceledError, cancelable_sequence  # noqa: E402
from dorv.utils.collections import PresizedIterator  # noqa: E402
from dorv.utils.threading_ import async_map  # noqa: E402

ROUNDS = 7
ELEMENTS = 1_000_000
MAP_ITEMS = 10_000


def interleaved(contenders, rounds=ROUNDS):
    best = {name: float("inf") for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def report(title, best, subject, per=None):
    print(title)
    for name, seconds in best.items():
        extra = "  (%.1f ns per element)" % (seconds / per * 1e9) if per else ""
        print("  %-44s %8.2f ms%s" % (name, seconds * 1000, extra))
    for other in best:
        if other != subject:
            print("  %s: %.2fx the speed of %s" % (subject, best[other] / best[subject], other))
    print()


def plain_cancelable_sequence(seq, cancel_token):
    for x in seq:
        if cancel_token is not None and cancel_token.is_set():
            raise CanceledError()
        yield x


def plain_presized(expected_count, to_enumerate):
    # The plain-Python generator doing what the sized iterator does per element.
    for x in to_enumerate:
        yield x


class PlainPresizedIterator:
    def __init__(self, expected_count, to_enumerate):
        self._expected_count = expected_count
        self._iter = iter(to_enumerate)
        self._done = 0

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._iter)

    def __len__(self):
        return self._expected_count


def drain(iterable):
    for _ in iterable:
        pass


def main():
    data = list(range(ELEMENTS))
    token = threading.Event()

    best = interleaved(
        {
            "cancelable_sequence (native)": lambda: drain(cancelable_sequence(data, token)),
            "plain-Python generator": lambda: drain(plain_cancelable_sequence(data, token)),
            "bare for over the list (floor)": lambda: drain(data),
        }
    )
    report("cancelable_sequence with a token, %d elements" % ELEMENTS, best, "cancelable_sequence (native)", ELEMENTS)

    best = interleaved(
        {
            "cancelable_sequence, token None (native)": lambda: drain(cancelable_sequence(data, None)),
            "plain-Python generator": lambda: drain(plain_cancelable_sequence(data, None)),
            "bare for over the list (floor)": lambda: drain(data),
        }
    )
    report(
        "cancelable_sequence without a token, %d elements" % ELEMENTS,
        best,
        "cancelable_sequence, token None (native)",
        ELEMENTS,
    )

    best = interleaved(
        {
            "PresizedIterator (native)": lambda: drain(PresizedIterator(ELEMENTS, data)),
            "plain-Python generator": lambda: drain(plain_presized(ELEMENTS, data)),
            "same class, plain Python": lambda: drain(PlainPresizedIterator(ELEMENTS, data)),
            "bare for over the list (floor)": lambda: drain(data),
        }
    )
    report("PresizedIterator, %d elements" % ELEMENTS, best, "PresizedIterator (native)", ELEMENTS)

    items = list(range(MAP_ITEMS))

    def identity(x):
        return x

    def executor_map():
        with ThreadPoolExecutor() as executor:
            drain(executor.map(identity, items))

    best = interleaved(
        {
            "async_map (native)": lambda: drain(async_map(items, identity)),
            "ThreadPoolExecutor.map": executor_map,
        },
        rounds=15,
    )
    report("async_map over %d trivial items" % MAP_ITEMS, best, "async_map (native)")


if __name__ == "__main__":
    main()
