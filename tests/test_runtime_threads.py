"""Threads and native code: host threads with native targets, whose errors end
only their own thread, and binding leading arguments (the runners' `curry`):
every call hands its own arguments and keyword names on, with the bound one
in front."""
import functools
import inspect
import subprocess

import pytest
from conftest import PYTHON, TESTMODS

import qx_threads


@pytest.mark.timeout(30)
def test_error_escaping_a_thread_ends_only_that_thread(tree_env):
    program = (
        "import qx_threads\n"
        "def fail():\n"
        "    raise RuntimeError('in the thread')\n"
        "qx_threads.start_daemon(fail).join(5)\n"
        "print('main thread goes on')\n"
    )
    tree_env["PYTHONPATH"] = TESTMODS
    done = subprocess.run([PYTHON, "-c", program], env=tree_env, capture_output=True, text=True, timeout=20)
    assert done.returncode == 0
    assert done.stdout == "main thread goes on\n"
    assert "RuntimeError: in the thread" in done.stderr


def record(*args, **kwargs):
    return args, kwargs


class Recorder:
    def method(self, *args, **kwargs):
        return self, args, kwargs


def many(n):
    return tuple(range(n))


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda bound: bound(), (("first",), {})),
        (lambda bound: bound(1, 2), (("first", 1, 2), {})),
        (lambda bound: bound(1, x=2), (("first", 1), {"x": 2})),
        (lambda bound: bound(*many(30), **{"k%d" % i: i for i in range(5)}),
         (("first",) + many(30), {"k%d" % i: i for i in range(5)})),
        # Calls that lend no slot in front of their arguments.
        (lambda bound: next(map(bound, [1])), (("first", 1), {})),
        (lambda bound: next(map(bound, *([i] for i in range(20)))), (("first",) + many(20), {})),
        (lambda bound: functools.partial(bound, x=1)(2), (("first", 2), {"x": 1})),
    ],
    ids=["nothing", "positional", "keyword", "many", "map", "map-many", "partial"],
)
def test_bound_call_passes_the_first_argument_in_front(call, expected):
    assert call(qx_threads.curry(record, "first")) == expected


def test_bound_method_and_errors_pass_through():
    recorder = Recorder()
    assert qx_threads.curry(recorder.method, 1)(2, y=3) == (recorder, (1, 2), {"y": 3})
    assert qx_threads.curry(Recorder.method, recorder)(4) == (recorder, (4,), {})
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        qx_threads.curry(many, 1)(2)


def test_bound_function_reads_as_the_nested_def_it_stands_for():
    bound = qx_threads.curry(record, "first")
    assert (bound.__name__, bound.__qualname__) == ("inner", "curry.<locals>.inner")
    assert str(inspect.signature(bound)) == "(*args, **kwargs)"
