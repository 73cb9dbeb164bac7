"""The runtime's mapping spread and the functions that closures make again
and again with one declaration."""
import collections
import inspect

import pytest

import qxextra


class KeysOnly:
    """A mapping by protocol only: keys() and item access."""

    def keys(self):
        return ["b", "c"]

    def __getitem__(self, key):
        return key * 2


@pytest.mark.parametrize(
    "mapping",
    [{}, {"b": 1}, {"state": "replaced", "z": 0}, collections.OrderedDict([("y", 1), ("a", 2)]), KeysOnly(), 5, "text", [("a", 1)], None],
    ids=["empty", "dict", "replaces", "ordered", "protocol", "int", "str", "list", "none"],
)
def test_spread_behaves_as_dict_unpacking(mapping):
    target = {"state": "first", "a": 1}
    try:
        expected = {**target, **mapping}
    except TypeError as e:
        with pytest.raises(TypeError) as raised:
            qxextra.spread(target, mapping)
        assert str(raised.value) == str(e)
        return
    qxextra.spread(target, mapping)
    assert list(target.items()) == list(expected.items())


@pytest.mark.parametrize("as_closure, name", [(False, "add"), (True, "make_adder.<locals>.add")])
def test_functions_of_one_declaration_keep_their_own_defaults(as_closure, name):
    one, ten = qxextra.make_adder(1, as_closure), qxextra.make_adder(10, as_closure)
    assert (one(1), ten(1), ten(1, 2)) == (2, 11, 3)
    with pytest.raises(TypeError) as raised:
        ten()
    assert str(raised.value) == name + "() missing 1 required positional argument: 'x'"
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'z'"):
        one(1, z=2)
    assert str(inspect.signature(one)) == "(x, y=1)"
    assert str(inspect.signature(ten)) == "(x, y=10)"
    assert ten.__qualname__ == name
