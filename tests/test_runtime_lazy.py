"""The runtime's lazy sequences, caught errors and native iterators, through
the test-only module `qxtest`: the generator behaviour that the concurrency
utilities rely on."""
import collections.abc
import gc
import sys
import threading
import traceback
import weakref

import pytest

import qxtest


class Manager:
    def __init__(self):
        self.exits = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exits.append(exc[0])
        return False


def test_nothing_runs_before_the_first_pull():
    log = []
    gen = qxtest.count_up(2, log)
    assert isinstance(gen, collections.abc.Generator)
    assert gen.gi_running is False and gen.gi_suspended is False
    assert list(gen) == [0, 1] and log == ["exhausted"]


def test_send_throw_close():
    log = []
    gen = qxtest.count_up(5, log)
    with pytest.raises(TypeError, match="just-started"):
        gen.send(1)
    assert next(gen) == 0 and gen.send("s") == 1
    try:
        raise KeyError("k")
    except KeyError as e:
        error, trace = e, e.__traceback__
    with pytest.raises(KeyError) as caught:
        gen.throw(KeyError, error, trace)
    assert caught.value is error
    assert log == [("sent", "s"), ("caught", KeyError)]
    assert list(gen) == []
    gen.close()


def test_throw_and_close_before_the_start():
    log = []
    gen = qxtest.count_up(3, log)
    with pytest.raises(ValueError):
        gen.throw(ValueError("early"))
    assert list(gen) == [] and log == []
    gen = qxtest.count_up(3, log)
    gen.close()
    assert list(gen) == [] and log == []


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_close_raises_at_the_yield_and_runs_the_cleanup():
    manager = Manager()
    gen = qxtest.yield_in_context(manager, [1, 2])
    assert next(gen) == 1
    gen.close()
    assert manager.exits == [GeneratorExit]
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        ignoring = qxtest.yield_after_exit()
        next(ignoring)
        ignoring.close()
    ignoring = None
    gc.collect()


def test_stop_iteration_in_the_body_becomes_runtime_error():
    gen = qxtest.raise_stop_iteration()
    next(gen)
    with pytest.raises(RuntimeError, match="raised StopIteration") as caught:
        next(gen)
    assert isinstance(caught.value.__cause__, StopIteration)


def test_a_generator_cannot_resume_itself_or_run_on_two_threads():
    def reenter():
        yield next(gen)

    gen = qxtest.yield_in_context(Manager(), reenter())
    with pytest.raises(ValueError, match="already executing"):
        next(gen)

    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        release.wait(5)
        yield 1

    gen = qxtest.yield_in_context(Manager(), slow())
    got = []
    thread = threading.Thread(target=lambda: got.append(next(gen)))
    thread.start()
    started.wait(5)
    with pytest.raises(ValueError, match="already executing"):
        next(gen)
    with pytest.raises(ValueError, match="already executing"):
        gen.close()
    release.set()
    thread.join(5)
    assert got == [1]


def test_dropping_closes_also_from_the_collector():
    manager = Manager()
    gen = qxtest.yield_in_context(manager, [1, 2])
    next(gen)
    del gen
    assert manager.exits == [GeneratorExit]


@pytest.mark.parametrize("started", [True, False])
def test_a_cycle_through_the_parameters_is_collected(started):
    log = []
    gen = qxtest.count_up(5, log)
    if started:
        next(gen)
    log.append(gen)
    alive = weakref.ref(gen)
    del gen, log
    gc.collect()
    assert alive() is None


def test_an_error_of_the_body_keeps_its_trace_and_context():
    def bad():
        yield 1
        raise ValueError("inner")

    gen = qxtest.yield_in_context(Manager(), bad())
    next(gen)
    try:
        try:
            1 / 0
        except ZeroDivisionError:
            next(gen)
    except ValueError as e:
        assert isinstance(e.__context__, ZeroDivisionError)
        assert "in bad" in "".join(traceback.format_tb(e.__traceback__))


def test_a_caught_error_keeps_its_trace():
    def deep():
        raise LookupError("deep")

    def fn():
        deep()

    error, info = qxtest.caught_with_trace(fn)
    assert info[0] is LookupError and info[1] is error and info[2] is error.__traceback__
    names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert names[-2:] == ["fn", "deep"]
    assert sys.exc_info() == (None, None, None)


def test_a_native_next_slot():
    assert list(qxtest.Countdown(3)) == [2, 1, 0]
    countdown = qxtest.Countdown(2)
    assert countdown.__next__() == 1 and next(countdown) == 0
    with pytest.raises(StopIteration):
        countdown.__next__()
    with pytest.raises(StopIteration):
        next(countdown)

    class Doubled(qxtest.Countdown):
        def __next__(self):
            return 2 * super().__next__()

    assert list(Doubled(3)) == [4, 2, 0]
    assert list(type("Same", (qxtest.Countdown,), {})(2)) == [1, 0]


def test_delegation_with_yield_from():
    log = []

    def outer():
        result = yield from qxtest.count_up(3, log)
        yield ("done", result)

    gen = outer()
    assert next(gen) == 0 and gen.send("a") == 1
    with pytest.raises(KeyError):
        gen.throw(KeyError("x"))
    assert log == [("sent", "a"), ("caught", KeyError)]
    log.clear()
    gen = outer()
    next(gen)
    gen.close()
    assert log == [("caught", GeneratorExit)]
    log.clear()
    assert list(outer()) == [0, 1, 2, ("done", None)] and log == ["exhausted"]
