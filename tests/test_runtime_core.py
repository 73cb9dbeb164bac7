"""The runtime's core vocabulary: globals read at use, cached reads that
follow every change, keyword calls, calls with unpacked arguments by the
host's rules, the host's unpacking."""
import collections

import pytest

import qx_core


def test_a_global_is_read_when_used_and_follows_every_change(monkeypatch):
    assert qx_core.read_target() == "first"
    monkeypatch.setattr(qx_core, "target", "second")
    assert qx_core.read_target() == "second"
    monkeypatch.delattr(qx_core, "target")
    with pytest.raises(NameError, match="name 'target' is not defined"):
        qx_core.read_target()


def test_a_missing_global_is_the_interpreters_name_error(monkeypatch):
    monkeypatch.delattr(qx_core, "target", raising=False)
    with pytest.raises(NameError) as mine:
        qx_core.read_target()
    with pytest.raises(NameError) as host:
        exec("target", {})
    assert (type(mine.value), str(mine.value), mine.value.name) == (NameError, str(host.value), "target")


def test_a_from_import_of_a_missing_name_is_the_interpreters_import_error():
    with pytest.raises(ImportError) as mine:
        qx_core.import_missing_name()
    with pytest.raises(ImportError) as host:
        exec("from json import no_such_name", {})
    assert (type(mine.value), str(mine.value), mine.value.name, mine.value.path) == (
        ImportError, str(host.value), "json", host.value.path)
    assert host.value.path.endswith("__init__.py") and host.value.path in str(mine.value)


def test_a_from_import_finds_a_submodule():
    import xml.dom

    assert qx_core.import_submodule() is xml.dom


def test_a_loaded_module_is_looked_up_without_importing_it(monkeypatch):
    import json
    import sys

    assert qx_core.loaded("json") is json
    monkeypatch.delitem(sys.modules, "json")
    assert qx_core.loaded("json") is None and "json" not in sys.modules
    monkeypatch.setitem(sys.modules, "json", None)  # an import that is refused
    assert qx_core.loaded("json") is None


def test_a_global_falls_back_to_the_builtins():
    assert qx_core.read_global("len") is len


def test_a_class_attribute_read_follows_changes_of_the_class_and_its_bases():
    class Base:
        value = 1

    class Derived(Base):
        pass

    assert qx_core.class_attribute(Derived) == 1
    Base.value = 2
    assert qx_core.class_attribute(Derived) == 2
    Derived.value = 3
    assert qx_core.class_attribute(Derived) == 3
    del Derived.value
    assert qx_core.class_attribute(Derived) == 2
    del Base.value
    with pytest.raises(AttributeError, match="type object 'Derived' has no attribute 'value'"):
        qx_core.class_attribute(Derived)


def test_a_class_attribute_read_runs_descriptors_each_time():
    reads = []

    class Meta(type):
        @property
        def value(cls):
            reads.append(cls)
            return len(reads)

    class WithMeta(metaclass=Meta):
        pass

    class WithClassmethod:
        @classmethod
        def value(cls):
            return cls

    assert [qx_core.class_attribute(WithMeta) for _ in range(2)] == [1, 2]
    assert qx_core.class_attribute(WithClassmethod)() is WithClassmethod


@pytest.mark.parametrize(
    "kind", ["staticmethod", "classmethod", "plain function", "replaced after a first call"]
)
def test_a_method_called_on_a_class_is_what_the_attribute_read_gives(kind):
    class Cls:
        if kind == "classmethod":
            method = classmethod(lambda cls, x: (cls, x))
        elif kind == "plain function":
            method = lambda x: ("plain", x)  # noqa: E731
        else:
            method = staticmethod(lambda x: ("static", x))

    if kind == "replaced after a first call":
        assert qx_core.call_on_class(Cls, 1) == ("static", 1)
        Cls.method = staticmethod(lambda x: ("replaced", x))
        assert qx_core.call_on_class(Cls, 1) == ("replaced", 1)
    elif kind == "classmethod":
        assert qx_core.call_on_class(Cls, 1) == (Cls, 1)
    elif kind == "plain function":
        assert qx_core.call_on_class(Cls, 1) == ("plain", 1)
    else:
        assert qx_core.call_on_class(Cls, 1) == ("static", 1)


def test_keyword_calls_name_their_arguments():
    def fn(a, b, *, c):
        return (a, b, c)

    class Obj:
        def method(self, a, key):
            return (self, a, key)

    obj = Obj()
    assert qx_core.call_with_keywords(fn, 1, 2) == (1, 2, 3)
    assert qx_core.method_with_keywords(obj, 1) == (obj, 1, "k")

    def narrow(a, b):
        return (a, b)

    with pytest.raises(TypeError, match=r"narrow\(\) got an unexpected keyword argument 'c'"):
        qx_core.call_with_keywords(narrow, 1, 2)


@pytest.mark.parametrize(
    "value, answer",
    [((1, 2), (1, 2)), ([1, 2], (1, 2)), (iter("ab"), ("a", "b")), ({"x": 1, "y": 2}, ("x", "y"))],
)
def test_unpacking_takes_any_iterable_of_two(value, answer):
    assert qx_core.unpack_two(value) == answer


@pytest.mark.parametrize(
    "value, error, text",
    [
        ((1,), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        ([1, 2, 3], ValueError, r"^too many values to unpack \(expected 2\)$"),
        (5, TypeError, r"^cannot unpack non-iterable int object$"),
        (None, TypeError, r"^cannot unpack non-iterable NoneType object$"),
    ],
)
def test_unpacking_refuses_with_the_hosts_words(value, error, text):
    with pytest.raises(error, match=text):
        qx_core.unpack_two(value)


def test_items_of_dicts_subclasses_and_other_mappings():
    class WithMissing(dict):
        def __missing__(self, key):
            return ("missing", key)

    assert qx_core.read_item({"a": 1}, "a") == 1
    assert qx_core.read_item(WithMissing(), "b") == ("missing", "b")
    assert qx_core.read_item([10, 20], 1) == 20
    with pytest.raises(KeyError) as caught:
        qx_core.read_item({}, ("a", 1))
    assert caught.value.args == (("a", 1),)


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
    assert qx_core.call_unpacked(target, args, kwargs) == expected


@pytest.mark.parametrize("kwargs, text", [
    (None, "argument after ** must be a mapping, not NoneType"),
    ([1], "argument after ** must be a mapping, not list"),
])
def test_call_unpacked_refuses_what_the_host_refuses(kwargs, text):
    with pytest.raises(TypeError, match=r"Box\.file\(\) " + text.replace("*", r"\*")):
        qx_core.call_unpacked(Box().file, (), kwargs)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        qx_core.call_unpacked(lambda: None, (), {"x": 1})
