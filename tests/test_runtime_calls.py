"""Calls with unpacked arguments from native code follow the host's rules."""
import collections

import pytest

import qxtest


def target(a, b=2, **rest):
    return a, b, rest


class Box:
    def file(self, **kwargs):
        return kwargs


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1,), {}, (1, 2, {})),
    ([1, 3], {"c": 4}, (1, 3, {"c": 4})),
    (iter([1]), collections.OrderedDict(b=5), (1, 5, {})),
    ((), {"a": 0, "z": None}, (0, 2, {"z": None})),
])
def test_call_unpacked(args, kwargs, expected):
    assert qxtest.call_unpacked(target, args, kwargs) == expected


@pytest.mark.parametrize("kwargs, text", [
    (None, "argument after ** must be a mapping, not NoneType"),
    ([1], "argument after ** must be a mapping, not list"),
])
def test_call_unpacked_refuses_what_the_host_refuses(kwargs, text):
    with pytest.raises(TypeError, match=r"Box\.file\(\) " + text.replace("*", r"\*")):
        qxtest.call_unpacked(Box().file, (), kwargs)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        qxtest.call_unpacked(lambda: None, (), {"x": 1})
