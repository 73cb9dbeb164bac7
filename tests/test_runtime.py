"""The module runtime, through the test-only module qxtest."""
import collections.abc
import contextlib
import gc
import inspect
import pickle
import subprocess
import sys
import threading
import traceback
import weakref

import pytest
from conftest import PYTHON, TESTMODS

import qxtest


# -- functions ---------------------------------------------------------------

def test_function_has_the_attributes_python_tools_read():
    fn = qxtest.signature_demo
    assert fn.__name__ == "signature_demo"
    assert fn.__qualname__ == "signature_demo"
    assert fn.__module__ == "qxtest"
    assert fn.__doc__ == "Returns what it was given."
    assert str(inspect.signature(fn)) == "(a, b=2, *args, c, d=None, **kwargs)"


def test_function_dict_is_writable_like_a_decorator_expects():
    fn = qxtest.make_adder(1)
    fn.mapping = {"get": "list"}
    fn.detail = False
    assert fn.__dict__ == {"mapping": {"get": "list"}, "detail": False}


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {"c": 3}, (1, 2, (), 3, None, {})),
        ((1, 5, 6, 7), {"c": 3, "d": 4}, (1, 5, (6, 7), 3, 4, {})),
        ((), {"a": 1, "c": 3, "z": 9}, (1, 2, (), 3, None, {"z": 9})),
    ],
)
def test_call_binds_like_python(args, kwargs, expected):
    assert qxtest.signature_demo(*args, **kwargs) == expected


def _python_twin(a, b=2, *args, c, d=None, **kwargs):
    pass


_python_twin.__qualname__ = "signature_demo"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1,), {}),
        ((1,), {"a": 2, "c": 3}),
        ((), {"c": 3}),
    ],
)
def test_bad_call_speaks_cpythons_own_type_error(args, kwargs):
    with pytest.raises(TypeError) as python_error:
        _python_twin(*args, **kwargs)
    with pytest.raises(TypeError) as native_error:
        qxtest.signature_demo(*args, **kwargs)
    assert str(native_error.value) == str(python_error.value)


def test_keyword_only_parameter_refuses_a_position():
    with pytest.raises(TypeError, match=r"keyword_only\(\) takes 1 positional argument but 2 were given"):
        qxtest.keyword_only(1, 2)
    assert qxtest.keyword_only(1, b=2) == (1, 2)


def test_wrong_argument_type_is_a_type_error_not_a_crash():
    with pytest.raises(TypeError):
        qxtest.raise_as(ValueError, 42)


def test_functions_bind_as_methods_and_serve_as_static_and_property():
    widget = qxtest.Widget(5)
    assert widget.size == 5
    assert qxtest.Widget.make(3) == 3
    assert widget.make(4) == 4
    bound = widget.__init__
    assert bound.__self__ is widget
    assert str(inspect.signature(bound)) == "(size)"
    assert qxtest.Widget.__init__.__qualname__ == "Widget.__init__"


def test_functions_can_be_weakly_referenced():
    fn = qxtest.make_adder(2)
    ref = weakref.ref(fn)
    assert ref() is fn
    del fn
    gc.collect()
    assert ref() is None


def test_module_function_pickles_by_reference():
    assert pickle.loads(pickle.dumps(qxtest.signature_demo)) is qxtest.signature_demo


def test_closures_keep_their_own_state():
    add3, add5 = qxtest.make_adder(3), qxtest.make_adder(5)
    assert (add3(1), add5(1)) == (4, 6)


# -- classes and errors ------------------------------------------------------

def test_native_exception_class_has_its_own_initialiser():
    error = qxtest.Failure(7, detail="why")
    assert isinstance(error, Exception)
    assert (error.args, error.code, error.detail) == ((7,), 7, "why")
    assert qxtest.Failure.__doc__ == "An error class with its own initialiser."
    assert qxtest.Failure.__module__ == "qxtest"
    with pytest.raises(qxtest.Failure):
        raise qxtest.Failure(1)


def test_class_attributes_and_instance_attributes_are_where_python_looks():
    widget = qxtest.Widget(9)
    assert qxtest.Widget.KIND == "widget"
    assert widget.__dict__ == {"_size": 9}


def test_raise_uses_the_host_type_and_exact_text():
    with pytest.raises(KeyError) as caught:
        qxtest.raise_as(KeyError, "missing")
    assert caught.value.args == ("missing",)


def test_ordinary_errors_are_caught_and_handled_like_an_except_block():
    seen = []
    outcome = qxtest.catch_ordinary(lambda: 1 / 0, lambda e: seen.append(sys.exc_info()[1]))
    assert outcome[0] == "caught" and isinstance(outcome[1], ZeroDivisionError)
    assert seen == [outcome[1]]


@pytest.mark.parametrize("exit_error", [SystemExit(3), KeyboardInterrupt()])
def test_exits_and_interrupts_are_not_ordinary_errors(exit_error):
    def fn():
        raise exit_error

    with pytest.raises(type(exit_error)):
        qxtest.catch_ordinary(fn, print)


def test_error_raised_again_is_the_same_object_with_its_trace():
    original = KeyError("x")

    def fn():
        raise original

    with pytest.raises(KeyError) as caught:
        qxtest.reraise(fn)
    assert caught.value is original
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "fn"


# -- generators --------------------------------------------------------------

def test_generator_runs_nothing_before_the_first_pull():
    log = []
    gen = qxtest.count_up(2, log)
    assert log == []
    assert isinstance(gen, collections.abc.Generator)
    assert iter(gen) is gen
    assert list(gen) == [0, 1]
    assert log == ["exhausted"]
    assert next(gen, "done") == "done"


def test_send_hands_a_value_back_to_the_yield():
    log = []
    gen = qxtest.count_up(3, log)
    assert next(gen) == 0
    assert gen.send("x") == 1
    assert log == [("sent", "x")]
    with pytest.raises(TypeError, match="just-started"):
        qxtest.count_up(3, []).send(1)


def test_throw_raises_at_the_yield_and_reaches_the_caller():
    log = []
    gen = qxtest.count_up(3, log)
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
    gen = qxtest.count_up(3, log)
    with pytest.raises(KeyError):
        gen.throw(KeyError)
    assert log == []


@pytest.mark.parametrize("how", ["close", "drop"])
def test_close_or_drop_runs_the_bodys_clean_up(how):
    log = []
    gen = qxtest.count_up(3, log)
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
    gen = qxtest.count_up(3, log)
    holder.append(holder)
    holder.append(gen)
    next(gen)
    del gen, holder
    gc.collect()
    assert log == [("caught", GeneratorExit)]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_close_of_a_generator_that_yields_again_is_a_runtime_error():
    gen = qxtest.yield_after_exit()
    next(gen)
    with pytest.raises(RuntimeError, match="generator ignored GeneratorExit"):
        gen.close()


def test_stop_iteration_escaping_the_body_becomes_runtime_error():
    gen = qxtest.raise_stop_iteration()
    next(gen)
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        next(gen)


def test_generator_cannot_be_resumed_from_inside_itself():
    def items():
        yield 1
        next(gen)

    gen = qxtest.yield_in_context(contextlib.nullcontext(), items())
    next(gen)
    with pytest.raises(ValueError, match="generator already executing"):
        next(gen)


# -- with blocks -------------------------------------------------------------

@pytest.fixture
def recorded_manager():
    events = []

    @contextlib.contextmanager
    def manager():
        events.append("enter")
        try:
            yield "value"
        except KeyError:
            events.append("swallowed")
        finally:
            events.append("exit")

    return manager, events


def test_with_block_passes_the_entered_value_and_exits(recorded_manager):
    manager, events = recorded_manager
    assert qxtest.run_with(manager(), lambda value: value * 2) == "valuevalue"
    assert events == ["enter", "exit"]


def test_with_block_error_goes_to_exit_which_may_swallow_it(recorded_manager):
    manager, events = recorded_manager

    def fail(value):
        raise KeyError(value)

    assert qxtest.run_with(manager(), fail) is None
    assert events == ["enter", "swallowed", "exit"]
    with pytest.raises(ZeroDivisionError):
        qxtest.run_with(manager(), lambda value: 1 / 0)


def test_with_block_inside_a_generator_exits_when_the_consumer_closes(recorded_manager):
    manager, events = recorded_manager
    gen = qxtest.yield_in_context(manager(), [1, 2, 3])
    assert next(gen) == 1
    assert events == ["enter"]
    gen.close()
    assert events == ["enter", "exit"]


def test_with_block_refuses_what_is_no_context_manager():
    with pytest.raises(TypeError, match="context manager"):
        qxtest.run_with(42, print)


# -- threads -----------------------------------------------------------------

@pytest.mark.timeout(10)
def test_thread_with_native_target_runs_and_is_a_daemon():
    ran = threading.Event()
    thread = qxtest.start_daemon(ran.set)
    thread.join(5)
    assert ran.is_set()
    assert thread.daemon


@pytest.mark.timeout(30)
def test_error_escaping_a_thread_ends_only_that_thread(tree_env):
    program = (
        "import qxtest\n"
        "def fail():\n"
        "    raise RuntimeError('in the thread')\n"
        "qxtest.start_daemon(fail).join(5)\n"
        "print('main thread goes on')\n"
    )
    tree_env["PYTHONPATH"] = TESTMODS
    done = subprocess.run([PYTHON, "-c", program], env=tree_env, capture_output=True, text=True, timeout=20)
    assert done.returncode == 0
    assert done.stdout == "main thread goes on\n"
    assert "RuntimeError: in the thread" in done.stderr
