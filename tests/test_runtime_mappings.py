"""The runtime's mappings: `{**target, **mapping}` written into target, with
the host's order and errors; runs of item writes released only after the
last write."""
import collections

import pytest

import qx_mappings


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
            qx_mappings.spread(target, mapping)
        assert str(raised.value) == str(e)
        return
    qx_mappings.spread(target, mapping)
    assert list(target.items()) == list(expected.items())


def test_a_write_batch_releases_what_it_replaced_after_its_last_write():
    first, second = {}, {}
    seen = []

    class Witness:
        def __del__(self):
            seen.append((first.get("k"), second.get("k")))

    first["k"], second["k"] = Witness(), Witness()
    qx_mappings.write_two(first, second, "new")
    assert seen == [("new", "new"), ("new", "new")]
