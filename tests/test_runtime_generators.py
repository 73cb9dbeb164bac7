"""Lazy sequences as `inspect` reads them: their state in each of the four
states of a generator, their code and their frame."""
import inspect

import pytest

import qxtest


def test_state_is_read_in_each_of_the_four_states():
    states = []
    gen = qxtest.call_each([lambda: states.append(inspect.getgeneratorstate(gen))] * 2)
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
    gen = qxtest.count_up(3, [])
    frame = gen.gi_frame
    assert frame is not None and frame.f_code is gen.gi_code and frame.f_globals is vars(qxtest)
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


@pytest.mark.parametrize("fn", [qxtest.count_up, qxtest.yield_after_exit], ids=["declared", "by-hand"])
def test_code_is_a_generators_code_of_the_function(fn):
    gen = fn(1, []) if fn is qxtest.count_up else fn()
    assert gen.gi_code.co_name == fn.__name__
    assert gen.gi_code.co_flags & inspect.CO_GENERATOR
    assert gen.gi_yieldfrom is None
    assert (gen.__name__, gen.__qualname__) == (fn.__name__, fn.__qualname__)
    if fn is qxtest.count_up:
        assert gen.gi_code is fn.__code__
