"""`with` blocks in native code: the entered value, the exit that may swallow
the block's error, and a block inside a lazy sequence that exits when the
consumer closes it."""
import contextlib

import pytest

import qx_contexts
import qx_generators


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
    assert qx_contexts.run_with(manager(), lambda value: value * 2) == "valuevalue"
    assert events == ["enter", "exit"]


def test_with_block_error_goes_to_exit_which_may_swallow_it(recorded_manager):
    manager, events = recorded_manager

    def fail(value):
        raise KeyError(value)

    assert qx_contexts.run_with(manager(), fail) is None
    assert events == ["enter", "swallowed", "exit"]
    with pytest.raises(ZeroDivisionError):
        qx_contexts.run_with(manager(), lambda value: 1 / 0)


def test_with_block_inside_a_generator_exits_when_the_consumer_closes(recorded_manager):
    manager, events = recorded_manager
    gen = qx_generators.yield_in_context(manager(), [1, 2, 3])
    assert next(gen) == 1
    assert events == ["enter"]
    gen.close()
    assert events == ["enter", "exit"]


def test_with_block_refuses_what_is_no_context_manager():
    with pytest.raises(TypeError, match="context manager"):
        qx_contexts.run_with(42, print)
