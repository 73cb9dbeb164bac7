"""The parallel map: results in completion order from a real thread pool,
errors relayed after the pool has run what was submitted, the cancel token."""
import collections.abc
import gc
import inspect
import threading
import time
import traceback
import typing
import weakref
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import plain_version
from leakcheck import block_growth, no_leaks  # noqa: F401

from dorv.utils import threading_
from dorv.utils.threading_ import async_map

pytestmark = [pytest.mark.usefixtures("no_leaks"), pytest.mark.timeout(30)]


def pool_threads():
    return [t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")]


class Work:
    """fn for the map: sleeps per element, records where and when it ran."""

    def __init__(self, delays=None, fail_on=None, error=None):
        self.delays = delays or {}
        self.fail_on = fail_on
        self.error = error
        self.threads = set()
        self.finished = []
        self.lock = threading.Lock()

    def __call__(self, x):
        self.threads.add(threading.get_ident())
        time.sleep(self.delays.get(x, 0))
        with self.lock:
            self.finished.append(x)
        if x == self.fail_on:
            raise self.error
        return x * 10


class Recorded:
    """An input that records what the submit step pulled from it."""

    def __init__(self, items):
        self.items = list(items)
        self.pulled = []

    def __iter__(self):
        for x in self.items:
            self.pulled.append(x)
            yield x


def assert_pool_ran_what_was_submitted(source, work):
    """What was submitted before the shut-down had run when the sequence ended:
    nothing finishes later, and at most the element whose submission met the
    shut-down was pulled without running."""
    settled = sorted(work.finished)
    time.sleep(0.3)
    assert sorted(work.finished) == settled
    assert len(source.pulled) - len(settled) <= 1
    assert pool_threads() == []


def test_type_names():
    assert isinstance(threading_.InputType, typing.TypeVar) and threading_.InputType.__name__ == "T"
    assert isinstance(threading_.OutputType, typing.TypeVar) and threading_.OutputType.__name__ == "U"
    assert threading_.FnType == typing.Callable[[threading_.InputType], threading_.OutputType]


def test_default_token_is_one_unset_event():
    default = inspect.signature(async_map).parameters["cancel_token"].default
    assert isinstance(default, threading.Event) and not default.is_set()
    assert list(inspect.signature(async_map).parameters) == ["input", "fn", "cancel_token"]


def test_results_come_in_completion_order():
    work = Work(delays={1: 0.3, 2: 0.1, 3: 0.2})
    assert list(async_map([1, 2, 3], work)) == [20, 30, 10]


def test_fn_and_input_run_on_pool_threads():
    consumer = threading.get_ident()
    input_threads = set()

    def items():
        for x in range(20):
            input_threads.add(threading.get_ident())
            yield x

    work = Work(delays={x: 0.01 for x in range(20)})
    assert sorted(async_map(items(), work)) == [x * 10 for x in range(20)]
    assert consumer not in input_threads and consumer not in work.threads
    assert len(work.threads) > 1
    assert pool_threads() == []


def test_nothing_runs_before_the_first_pull():
    work = Work()
    before = threading.active_count()
    gen = async_map([1, 2], work)
    assert isinstance(gen, collections.abc.Generator)
    time.sleep(0.1)
    assert work.finished == [] and threading.active_count() == before
    del gen
    gc.collect()


def test_an_empty_input_gives_an_empty_sequence():
    assert list(async_map([], Work())) == []


def test_a_raised_error_comes_after_the_pool_ran_what_was_submitted():
    error = ValueError("element five")
    work = Work(delays={x: 0.2 for x in range(10) if x != 5}, fail_on=5, error=error)
    source = Recorded(range(10))
    received = []
    with pytest.raises(ValueError) as caught:
        for result in async_map(source, work):
            received.append(result)
    assert caught.value is error
    assert "__call__" in "".join(traceback.format_tb(caught.value.__traceback__))
    assert 50 not in received
    assert_pool_ran_what_was_submitted(source, work)


def test_a_returned_error_is_raised():
    error = KeyError("returned")
    with pytest.raises(KeyError) as caught:
        list(async_map([1], lambda x: error))
    assert caught.value is error


def test_an_error_of_the_input_reaches_the_consumer():
    error = RuntimeError("input broke")

    def items():
        yield 1
        raise error

    with pytest.raises(RuntimeError) as caught:
        list(async_map(items(), Work()))
    assert caught.value is error


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), Interrupt()])
def test_an_error_that_is_not_ordinary_ends_the_sequence(error):
    work = Work(fail_on=2, error=error)
    caught = []

    def consume():
        try:
            list(async_map([1, 2, 3], work))
        except BaseException as e:  # noqa: B902 - what the consumer met, checked below
            caught.append(e)

    # On a thread of its own, so that a consumer left waiting without end
    # fails this case instead of hanging the run.
    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    consumer.join(20)
    assert not consumer.is_alive(), "the consumer is still waiting"
    assert caught == [error] and caught[0] is error


def test_a_token_of_none_fails_at_the_first_pull_after_the_pool_ran():
    work = Work(delays={x: 0.2 for x in range(3)})
    source = Recorded(range(3))
    with pytest.raises(AttributeError, match="is_set"):
        next(async_map(source, work, None))
    assert_pool_ran_what_was_submitted(source, work)


def test_a_token_set_before_the_first_pull_hands_out_nothing():
    cancel = threading.Event()
    cancel.set()
    source = Recorded(range(5))
    work = Work(delays={x: 0.1 for x in range(5)})
    assert list(async_map(source, work, cancel)) == []
    assert_pool_ran_what_was_submitted(source, work)


def test_a_token_set_while_the_consumer_waits_ends_the_sequence_before_any_result(monkeypatch):
    # The only task blocks until the pool shuts down: a consumer that waited
    # for a result instead of testing the token again would see the shut-down
    # only after the helper gave up and released the task.
    shut_down = []

    class RecordingPool(ThreadPoolExecutor):
        def shutdown(self, *args, **kwargs):
            shut_down.append(("cancel set", cancel.is_set(), "task released", release.is_set()))
            return super().shutdown(*args, **kwargs)

    monkeypatch.setattr(threading_, "ThreadPoolExecutor", RecordingPool)
    cancel = threading.Event()
    release = threading.Event()
    started = threading.Event()

    def task(x):
        started.set()
        return release.wait(20)

    def cancel_later():
        started.wait(10)
        time.sleep(0.2)  # let the consumer settle into its wait
        cancel.set()
        deadline = time.monotonic() + 15
        while not shut_down and time.monotonic() < deadline:
            time.sleep(0.01)
        release.set()

    helper = threading.Thread(target=cancel_later)
    helper.start()
    assert list(async_map([1], task, cancel)) == []
    helper.join()
    assert shut_down[:1] == [("cancel set", True, "task released", False)]


def test_closing_waits_for_the_submitted_tasks():
    work = Work(delays={1: 0.0, 2: 0.3, 3: 0.3})
    source = Recorded([1, 2, 3])
    gen = async_map(source, work)
    assert next(gen) == 10
    gen.close()
    assert_pool_ran_what_was_submitted(source, work)


def test_dropping_the_sequence_shuts_the_pool_down():
    work = Work(delays={2: 0.3})
    source = Recorded([1, 2])
    gen = async_map(source, work)
    assert next(gen) == 10
    del gen
    gc.collect()
    assert_pool_ran_what_was_submitted(source, work)


def test_many_elements_all_arrive():
    assert sorted(async_map(range(2000), lambda x: x)) == list(range(2000))


class Raiser:
    def __call__(self, x):
        raise ValueError(x)


def fail_once(amap, fn):
    try:
        list(amap([1, 2, 3], fn))
    except ValueError:
        return
    raise AssertionError("no ValueError")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("plain", [False, True], ids=["native", "plain"])
def test_what_a_failed_map_made_is_freed(plain):
    amap = plain_version("threading_").async_map if plain else async_map
    kept = []
    for _ in range(20):
        fn = Raiser()
        kept.append(weakref.ref(fn))
        fail_once(amap, fn)
        del fn
    gc.collect()
    assert [ref for ref in kept if ref() is not None] == []


@pytest.mark.timeout(300)
@pytest.mark.parametrize("plain", [False, True], ids=["native", "plain"])
def test_a_failing_map_does_not_grow_memory(plain):
    amap = plain_version("threading_").async_map if plain else async_map
    fn = Raiser()
    # A leak here was some 70 blocks a call; once the warm-up has filled the
    # caches and free lists, what is left stays far below one a call.
    assert block_growth(lambda: fail_once(amap, fn), 1000, warm_up=1500) < 500
