"""The main-thread runner against real child processes."""
import copyreg
import os
import signal
import struct
import sys
import threading
import traceback
import types

import pytest

from leakcheck import no_leaks  # noqa: F401

from dorv.files.utils import procs
from dorv.files.utils.procs import run_on_main_thread

pytestmark = [pytest.mark.usefixtures("no_leaks"), pytest.mark.timeout(60)]


def on_other_thread(fn, *args, **kwargs):
    """Runs run_on_main_thread(fn, ...) on a new thread; its result or error."""
    outcome = {}

    def body():
        try:
            outcome["result"] = run_on_main_thread(fn, *args, **kwargs)
        except BaseException as e:  # noqa: B902 - relayed to the test
            outcome["error"] = e

    thread = threading.Thread(target=body)
    thread.start()
    thread.join(50)
    assert not thread.is_alive(), "the call did not end"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def where(tag, *, times=1):
    return (tag * times, os.getpid(), threading.current_thread() is threading.main_thread())


def fails(message):
    raise ValueError(message)


def test_tblib_support_is_installed_on_load():
    assert types.TracebackType in copyreg.dispatch_table
    assert procs.pickling_support is sys.modules["tblib.pickling_support"]


def test_on_the_main_thread_fn_runs_here():
    assert procs._is_main_thread()
    assert run_on_main_thread(where, "x", times=2) == ("xx", os.getpid(), True)
    with pytest.raises(ValueError, match="direct"):
        run_on_main_thread(fails, "direct")


def test_from_another_thread_fn_runs_on_a_child_main_thread():
    assert on_other_thread(lambda: 42) == 42
    tag, pid, on_main = on_other_thread(where, "y", times=3)
    assert (tag, on_main) == ("yyy", True) and pid != os.getpid()
    assert on_other_thread(procs._is_main_thread) is True
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(procs._is_main_thread()))
    thread.start()
    thread.join()
    assert outcome == [False]


def test_an_error_in_the_child_comes_back_with_its_trace():
    with pytest.raises(ValueError, match="^x$") as caught:
        on_other_thread(fails, "x")
    trace = "".join(traceback.format_exception(caught.type, caught.value, caught.value.__traceback__))
    assert "in fails" in trace and "raise ValueError(message)" in trace


def test_exit_and_interrupt_signals_come_back_too():
    def leave():
        sys.exit(5)

    with pytest.raises(SystemExit) as caught:
        on_other_thread(leave)
    assert caught.value.code == 5


def test_a_result_of_several_megabytes_passes():
    assert on_other_thread(lambda: b"z" * (8 << 20)) == b"z" * (8 << 20)


def test_calls_from_several_threads_at_once():
    results = {}

    def call(n):
        results[n] = run_on_main_thread(lambda: n * n)

    threads = [threading.Thread(target=call, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(50)
    assert results == {n: n * n for n in range(4)}


def test_a_non_error_item_after_a_failed_exit(monkeypatch):
    # The child puts 42, then its exit is made to fail.
    monkeypatch.setattr(procs, "sys", types.SimpleNamespace(exc_info=sys.exc_info, exit=lambda rc: sys.exit(7)))
    with pytest.raises(Exception) as caught:
        on_other_thread(lambda: 42)
    assert type(caught.value) is Exception
    assert str(caught.value) == "Internal Error: expected an exception but received 42."


@pytest.mark.parametrize(
    "fn",
    [
        pytest.param(lambda: os.kill(os.getpid(), signal.SIGKILL), id="killed"),
        pytest.param(lambda: (lambda: None), id="unpicklable result"),
    ],
)
def test_a_child_that_ends_without_its_item_fails_clearly(fn, capfd):
    with pytest.raises(Exception, match="ended with exit code .* without sending a result"):
        on_other_thread(fn)


QUEUES = []  # the queues of this process's calls; a forked child sees them too


def dies_half_way_through_its_item():
    # The frame header promises 1000 bytes; ten come, then the child is gone.
    os.write(QUEUES[-1]._writer.fileno(), struct.pack("!i", 1000) + b"0123456789")
    os._exit(9)


def test_a_child_that_dies_half_way_through_its_item_fails_clearly(monkeypatch):
    real_queue = procs.Queue

    def recorded_queue():
        QUEUES.append(real_queue())
        return QUEUES[-1]

    monkeypatch.setattr(procs, "Queue", recorded_queue)
    with pytest.raises(Exception, match="ended with exit code -?9 without sending a result") as caught:
        on_other_thread(dies_half_way_through_its_item)
    assert type(caught.value) is Exception
    QUEUES.clear()


def target(a, b=2):
    return a, b


def passed_through(args, kwargs):
    """The exit code of pass_through in this process, and what it put."""
    import pickle
    import queue

    q = queue.Queue()
    with pytest.raises(SystemExit) as caught:
        procs.pass_through(q, target, args, kwargs)
    return caught.value.code, pickle.loads(q.get_nowait())


@pytest.mark.parametrize(
    "args, kwargs",
    [((), None), ((1,), [("b", 3)]), (None, {}), (5, {}), ((), {"c": 1})],
    ids=["kwargs-none", "kwargs-pairs", "args-none", "args-int", "unknown-keyword"],
)
def test_pass_through_refuses_what_the_call_itself_refuses(args, kwargs):
    with pytest.raises(TypeError) as host:
        target(*args, **kwargs)
    code, (kind, error, trace) = passed_through(args, kwargs)
    assert (code, kind, str(error)) == (1, TypeError, str(host.value))


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [([1], {"b": 3}, (1, 3)), (iter([1]), types.MappingProxyType({"b": 4}), (1, 4)), ((1, 2), {}, (1, 2))],
    ids=["list", "iterator-and-mapping", "tuple"],
)
def test_pass_through_takes_any_iterable_and_mapping(args, kwargs, expected):
    assert passed_through(args, kwargs) == (0, expected)


class OddText:
    """An item whose text form is a str that is not valid UTF-8."""

    def __str__(self):
        return "name \udcff"


def test_a_non_error_item_of_any_str_after_a_failed_exit(monkeypatch):
    monkeypatch.setattr(procs, "sys", types.SimpleNamespace(exc_info=sys.exc_info, exit=lambda rc: sys.exit(7)))
    with pytest.raises(Exception) as caught:
        on_other_thread(OddText)
    assert str(caught.value) == "Internal Error: expected an exception but received name \udcff."
