"""Errors in native code: raised with the host's types and texts, caught as an
except block catches them (ordinary errors only) and handled with their
trace, which logger.exception writes, raised again unchanged."""
import logging
import sys
import traceback

import pytest

import qx_errors


def test_raise_uses_the_host_type_and_exact_text():
    with pytest.raises(KeyError) as caught:
        qx_errors.raise_as(KeyError, "missing")
    assert caught.value.args == ("missing",)


def test_ordinary_errors_are_caught_and_handled_like_an_except_block():
    seen = []
    outcome = qx_errors.catch_ordinary(lambda: 1 / 0, lambda e: seen.append(sys.exc_info()[1]))
    assert outcome[0] == "caught" and isinstance(outcome[1], ZeroDivisionError)
    assert seen == [outcome[1]]


@pytest.mark.parametrize("exit_error", [SystemExit(3), KeyboardInterrupt()])
def test_exits_and_interrupts_are_not_ordinary_errors(exit_error):
    def fn():
        raise exit_error

    with pytest.raises(type(exit_error)):
        qx_errors.catch_ordinary(fn, print)


def test_error_raised_again_is_the_same_object_with_its_trace():
    original = KeyError("x")

    def fn():
        raise original

    with pytest.raises(KeyError) as caught:
        qx_errors.reraise(fn)
    assert caught.value is original
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "fn"


def test_a_caught_error_keeps_its_trace():
    def deep():
        raise LookupError("deep")

    def fn():
        deep()

    error, info = qx_errors.caught_with_trace(fn)
    assert info[0] is LookupError and info[1] is error and info[2] is error.__traceback__
    names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert names[-2:] == ["fn", "deep"]
    assert sys.exc_info() == (None, None, None)


def fail_in_python():
    raise RuntimeError("raised in a Python frame")


def test_the_error_being_handled_has_its_trace(caplog):
    seen = []

    def on_error(err):
        seen.append(sys.exc_info())
        logging.getLogger("qx_errors").exception("caught")

    outcome, err = qx_errors.catch_ordinary(fail_in_python, on_error)
    assert outcome == "caught"
    [(kind, value, trace)] = seen
    assert value is err and trace is not None
    # As in an `except` block: the catching function's entry, then the frames
    # the error left.
    assert [frame.name for frame in traceback.extract_tb(trace)] == ["catch_ordinary", "fail_in_python"]
    [record] = caplog.records
    assert "fail_in_python" in caplog.text and "Traceback" in caplog.text
    assert record.exc_info[2] is trace
