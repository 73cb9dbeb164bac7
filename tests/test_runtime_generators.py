"""Lazy sequences: nothing runs before the first pull, send, throw and close
reach the body at its yield, dropping and the collector close them, and
`inspect` reads their state, code and frame as it does a generator's."""
import collections.abc
import contextlib
import gc
import inspect
import os
import subprocess
import threading
import traceback
import weakref

import pytest

import qx_generators
from conftest import PYTHON, TESTMODS


def test_generator_runs_nothing_before_the_first_pull():
    log = []
    gen = qx_generators.count_up(2, log)
    assert log == []
    assert isinstance(gen, collections.abc.Generator)
    assert iter(gen) is gen
    assert list(gen) == [0, 1]
    assert log == ["exhausted"]
    assert next(gen, "done") == "done"


def test_send_hands_a_value_back_to_the_yield():
    log = []
    gen = qx_generators.count_up(3, log)
    assert next(gen) == 0
    assert gen.send("x") == 1
    assert log == [("sent", "x")]
    with pytest.raises(TypeError, match="just-started"):
        qx_generators.count_up(3, []).send(1)


def test_throw_raises_at_the_yield_and_reaches_the_caller():
    log = []
    gen = qx_generators.count_up(3, log)
    next(gen)
    error = ValueError("boom")
    with pytest.raises(ValueError) as caught:
        gen.throw(error)
    assert caught.value is error
    assert log == [("caught", ValueError)]
    with pytest.raises(StopIteration):
        next(gen)


def test_throw_into_a_fresh_generator_raises_without_running_it():
    log = []
    gen = qx_generators.count_up(3, log)
    with pytest.raises(KeyError):
        gen.throw(KeyError)
    assert log == []


@pytest.mark.parametrize("how", ["close", "drop"])
def test_close_or_drop_runs_the_bodys_clean_up(how):
    log = []
    gen = qx_generators.count_up(3, log)
    next(gen)
    if how == "close":
        gen.close()
    else:
        del gen
        gc.collect()
    assert log == [("caught", GeneratorExit)]


def test_generator_dropped_inside_a_cycle_is_closed_by_the_collector():
    log = []
    holder = []
    gen = qx_generators.count_up(3, log)
    holder.append(holder)
    holder.append(gen)
    next(gen)
    del gen, holder
    gc.collect()
    assert log == [("caught", GeneratorExit)]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_close_of_a_generator_that_yields_again_is_a_runtime_error():
    gen = qx_generators.yield_after_exit()
    next(gen)
    with pytest.raises(RuntimeError, match="generator ignored GeneratorExit"):
        gen.close()


def test_stop_iteration_escaping_the_body_becomes_runtime_error():
    gen = qx_generators.raise_stop_iteration()
    next(gen)
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        next(gen)


def test_generator_cannot_be_resumed_from_inside_itself():
    def items():
        yield 1
        next(gen)

    gen = qx_generators.yield_in_context(contextlib.nullcontext(), items())
    next(gen)
    with pytest.raises(ValueError, match="generator already executing"):
        next(gen)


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
    gen = qx_generators.count_up(2, log)
    assert isinstance(gen, collections.abc.Generator)
    assert gen.gi_running is False and gen.gi_suspended is False
    assert list(gen) == [0, 1] and log == ["exhausted"]


def test_send_throw_close():
    log = []
    gen = qx_generators.count_up(5, log)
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
    gen = qx_generators.count_up(3, log)
    with pytest.raises(ValueError):
        gen.throw(ValueError("early"))
    assert list(gen) == [] and log == []
    gen = qx_generators.count_up(3, log)
    gen.close()
    assert list(gen) == [] and log == []


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_close_raises_at_the_yield_and_runs_the_cleanup():
    manager = Manager()
    gen = qx_generators.yield_in_context(manager, [1, 2])
    assert next(gen) == 1
    gen.close()
    assert manager.exits == [GeneratorExit]
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        ignoring = qx_generators.yield_after_exit()
        next(ignoring)
        ignoring.close()
    ignoring = None
    gc.collect()


def test_stop_iteration_in_the_body_becomes_runtime_error():
    gen = qx_generators.raise_stop_iteration()
    next(gen)
    with pytest.raises(RuntimeError, match="raised StopIteration") as caught:
        next(gen)
    assert isinstance(caught.value.__cause__, StopIteration)


def test_a_generator_cannot_resume_itself_or_run_on_two_threads():
    def reenter():
        yield next(gen)

    gen = qx_generators.yield_in_context(Manager(), reenter())
    with pytest.raises(ValueError, match="already executing"):
        next(gen)

    started, release = threading.Event(), threading.Event()

    def slow():
        started.set()
        release.wait(5)
        yield 1

    gen = qx_generators.yield_in_context(Manager(), slow())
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
    gen = qx_generators.yield_in_context(manager, [1, 2])
    next(gen)
    del gen
    assert manager.exits == [GeneratorExit]


@pytest.mark.parametrize("started", [True, False])
def test_a_cycle_through_the_parameters_is_collected(started):
    log = []
    gen = qx_generators.count_up(5, log)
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

    gen = qx_generators.yield_in_context(Manager(), bad())
    next(gen)
    try:
        try:
            1 / 0
        except ZeroDivisionError:
            next(gen)
    except ValueError as e:
        assert isinstance(e.__context__, ZeroDivisionError)
        assert "in bad" in "".join(traceback.format_tb(e.__traceback__))


def test_delegation_with_yield_from():
    log = []

    def outer():
        result = yield from qx_generators.count_up(3, log)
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


def test_state_is_read_in_each_of_the_four_states():
    states = []
    gen = qx_generators.call_each([lambda: states.append(inspect.getgeneratorstate(gen))] * 2)
    states.append(inspect.getgeneratorstate(gen))
    next(gen)
    states.append(inspect.getgeneratorstate(gen))
    list(gen)
    states.append(inspect.getgeneratorstate(gen))
    assert states == [
        inspect.GEN_CREATED,
        inspect.GEN_RUNNING,
        inspect.GEN_SUSPENDED,
        inspect.GEN_RUNNING,
        inspect.GEN_CLOSED,
    ]


@pytest.mark.parametrize("end", ["exhaust", "close", "close-unstarted", "throw"])
def test_frame_is_there_until_the_sequence_ends(end):
    gen = qx_generators.count_up(3, [])
    frame = gen.gi_frame
    assert frame is not None and frame.f_code is gen.gi_code and frame.f_globals is vars(qx_generators)
    if end != "close-unstarted":
        next(gen)
        assert gen.gi_frame is frame
    if end == "exhaust":
        list(gen)
    elif end == "throw":
        with pytest.raises(KeyError):
            gen.throw(KeyError)
    else:
        gen.close()
    assert gen.gi_frame is None
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CLOSED


@pytest.mark.parametrize("fn", [qx_generators.count_up, qx_generators.yield_after_exit], ids=["declared", "by-hand"])
def test_code_is_a_generators_code_of_the_function(fn):
    gen = fn(1, []) if fn is qx_generators.count_up else fn()
    assert gen.gi_code.co_name == fn.__name__
    assert gen.gi_code.co_flags & inspect.CO_GENERATOR
    assert gen.gi_yieldfrom is None
    assert (gen.__name__, gen.__qualname__) == (fn.__name__, fn.__qualname__)
    if fn is qx_generators.count_up:
        assert gen.gi_code is fn.__code__


def plain_pass_through(items):
    yield from items


def plain_in_context(manager, items):
    with manager:
        yield from items


@pytest.mark.parametrize("make", [qx_generators.yield_in_context, plain_in_context], ids=["native", "plain"])
def test_a_cycle_through_a_local_and_an_open_block_is_collected_and_exits_the_manager(make):
    manager = Manager()
    box = type("Box", (), {})()
    gen = make(manager, iter([box, 2]))
    box.gen = gen
    assert next(gen) is box
    del gen, box
    gc.collect()
    assert manager.exits == [GeneratorExit]


@pytest.mark.parametrize("make", [qx_generators.pass_through, plain_pass_through], ids=["native", "plain"])
def test_a_cycle_through_the_bodys_iterator_is_collected(make):
    box = type("Box", (), {})()
    gen = make(iter([box, 2]))
    box.gen = gen
    assert next(gen) is box
    gone = []
    weakref.finalize(box, gone.append, "box")
    del gen, box
    gc.collect()
    assert gone == ["box"]


def plain_keep(value):
    def kept():
        return value

    return kept


@pytest.mark.parametrize("keep", [qx_generators.keep, plain_keep], ids=["native", "plain"])
def test_a_cycle_through_a_closures_capture_is_collected(keep):
    box = type("Box", (), {})()
    box.kept = keep(box)
    assert box.kept() is box
    gone = []
    weakref.finalize(box, gone.append, "box")
    del box
    gc.collect()
    assert gone == ["box"]


@pytest.mark.parametrize("make", [qx_generators.yield_in_context, plain_in_context], ids=["native", "plain"])
def test_clearing_a_suspended_frame_closes_the_sequence(make):
    manager = Manager()
    gen = make(manager, [1, 2])
    assert next(gen) == 1
    gen.gi_frame.clear()
    assert manager.exits == [GeneratorExit]
    assert gen.gi_frame is None and inspect.getgeneratorstate(gen) == inspect.GEN_CLOSED
    with pytest.raises(StopIteration):
        next(gen)


def plain_call_each(fns):
    for fn in fns:
        yield fn()


@pytest.mark.parametrize("make", [qx_generators.call_each, plain_call_each], ids=["native", "plain"])
@pytest.mark.parametrize("frame_made", ["before", "inside"])
def test_clearing_the_frame_of_a_running_sequence_is_refused(make, frame_made):
    seen = []

    def clear():
        with pytest.raises(RuntimeError, match="^cannot clear an executing frame$"):
            gen.gi_frame.clear()
        seen.append(inspect.getgeneratorstate(gen))
        return "after"

    gen = make([clear])
    if frame_made == "before":
        assert gen.gi_frame is not None
    assert next(gen) == "after" and seen == [inspect.GEN_RUNNING]
    assert inspect.getgeneratorstate(gen) == inspect.GEN_SUSPENDED


# What throw() raises, for one native and one plain generator in each state:
# run in a child interpreter, so that an abort fails only its own case.
THROW_CHILD = """
import sys
import qx_generators

class FailsInInit(Exception):
    def __init__(self):
        raise TypeError("no way")

class NotAnException(Exception):
    def __new__(cls, *args):
        return 5

def plain(limit, log):
    for i in range(limit):
        yield i

def outcome(fn, state, args):
    gen = fn(2, [])
    if state != "new":
        next(gen)
    if state == "ended":
        list(gen)
    try:
        return "yielded %r" % (gen.throw(*args),)
    except BaseException as e:
        return "%s: %s" % (type(e).__name__, e)

args = eval(sys.argv[1])
for state in ("new", "suspended", "ended"):
    print(state, outcome(qx_generators.count_up, state, args), "|", outcome(plain, state, args))
"""

THROWN = {
    "init-raises": "(FailsInInit,)",
    "new-answers-other": "(NotAnException,)",
    "stop-iteration": "(StopIteration,)",
    "stop-iteration-instance": "(StopIteration('x'),)",
    "too-many": "(ValueError, 1, None, 3)",
    "none": "()",
    "not-an-exception": "(5,)",
    "instance-with-value": "(ValueError('x'), 1)",
    "bad-traceback": "(ValueError, 1, 2)",
    "class-with-value": "(KeyError, 'k')",
}


@pytest.mark.parametrize("args", THROWN.values(), ids=THROWN.keys())
def test_throw_raises_what_a_python_generator_raises(args):
    env = dict(os.environ, PYTHONPATH=TESTMODS)
    for _ in range(3):
        run = subprocess.run([PYTHON, "-c", THROW_CHILD, args], env=env, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        assert len(lines) == 3
        for line in lines:
            native, plain = line.split(" ", 1)[1].split(" | ")
            assert native == plain, line
