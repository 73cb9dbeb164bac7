"""Native classes, through the test-only module qx_classes: records that Python
code sees as plain instances, slots that native code reads, plain classes
whose methods bind as Python's do, an error class with its own initialiser,
and a native __next__."""
import copy
import inspect
import pickle
import subprocess
import weakref

import pytest
from conftest import PYTHON, TESTMODS

import qx_classes as classes
from qx_classes import Pair, Slotted


class PlainPair:
    def __init__(self, first, second=None):
        self.first = first
        self.second = second


def test_record_type_is_named_as_a_class_statement_names_it():
    assert Pair.__name__ == Pair.__qualname__ == "Pair"
    assert Pair.__module__ == "qx_classes"
    assert Pair.__bases__ == (object,)
    assert Pair.__doc__ == "Two values, the second often the next pair."
    with pytest.raises(AttributeError, match=r"^'Pair' object has no attribute 'third'$"):
        Pair(1).third


def test_initialiser_gives_the_signature():
    assert str(inspect.signature(Pair)) == "(first, second=None)"
    assert Pair(1, 2).second == 2 and Pair(first=3).first == 3


def test_record_takes_weak_references_and_attributes_of_its_own():
    pair = Pair(1)
    ref = weakref.ref(pair)
    assert ref() is pair and pair.__weakref__ is ref
    pair.note = "n"
    assert vars(pair) == {"note": "n"} and pair.__dict__ is vars(pair)
    del pair
    assert ref() is None


@pytest.mark.parametrize("make", [Pair, PlainPair], ids=["native", "plain"])
def test_a_deleted_field_is_missing_as_on_a_plain_instance(make):
    pair = make(1)
    del pair.first
    with pytest.raises(AttributeError) as missing:
        pair.first
    assert str(missing.value) == "'%s' object has no attribute 'first'" % type(pair).__name__
    assert missing.value.name == "first" and missing.value.obj is pair
    with pytest.raises(AttributeError, match="has no attribute 'first'"):
        del pair.first


@pytest.mark.parametrize("duplicate", [lambda p: pickle.loads(pickle.dumps(p)), copy.deepcopy, copy.copy])
def test_record_pickles_and_copies_with_its_fields_and_attributes(duplicate):
    pair = Pair("a", Pair("b"))
    pair.note = ["n"]
    del pair.second.second
    twin = duplicate(pair)
    assert type(twin) is Pair and twin is not pair
    assert (twin.first, twin.second.first, twin.note) == ("a", "b", ["n"])
    assert not hasattr(twin.second, "second")


def test_fields_read_natively_go_through_the_interpreter_for_anything_but_the_type_itself():
    class Derived(Pair):
        @property
        def first(self):
            return "from the property"

    plain = PlainPair(1)
    for pair, expected in [(Pair(1), 1), (Derived.__new__(Derived), "from the property"), (plain, 1)]:
        assert classes.first_of(pair) == expected
    classes.set_first(plain, 5)
    assert plain.first == 5
    with pytest.raises(AttributeError, match=r"^'int' object has no attribute 'first'$"):
        classes.first_of(12345)
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'first'$"):
        classes.set_first(None, 1)


def test_instance_check_takes_derived_classes_and_nothing_else():
    class Derived(Pair):
        pass

    assert classes.is_instance(Pair(1)) and classes.is_instance(Derived(1))
    assert not classes.is_instance(PlainPair(1)) and not classes.is_instance(None)


def test_a_class_changed_by_python_code_is_read_through_the_interpreter(monkeypatch):
    pair = Pair(1)
    assert classes.is_direct(pair)
    monkeypatch.setattr(Pair, "first", property(lambda self: "patched"), raising=True)
    assert not classes.is_direct(pair) and classes.first_of(pair) == "patched"
    monkeypatch.undo()
    assert classes.is_direct(pair) and classes.first_of(pair) == 1
    Pair.unrelated = 1  # a change that touches no field or method
    try:
        assert classes.is_direct(pair)
    finally:
        del Pair.unrelated


def test_an_attribute_of_its_own_that_hides_a_method_stops_native_calls():
    pair = Pair(1)
    assert classes.has_direct_methods(pair)
    pair.note = 1
    assert not classes.has_direct_methods(pair) and classes.is_direct(pair)


def test_slot_read_natively_honours_what_python_code_puts_in_its_place():
    class Derived(Slotted):
        x = property(lambda self: "derived")

    obj = Slotted()
    classes.write_x(obj, 3)
    assert obj.x == 3 and classes.read_x(obj) == 3
    assert classes.read_x(Derived()) == "derived"
    del obj.x
    with pytest.raises(AttributeError, match="'Slotted' object has no attribute 'x'"):
        classes.read_x(obj)
    with pytest.raises(AttributeError, match="'int' object has no attribute 'x'"):
        classes.read_x(7)


def test_a_long_chain_of_records_frees_without_recursion():
    # In a child interpreter: an overflow of the C stack would kill it.
    script = (
        "import qx_classes as classes\n"
        "head = classes.chain(2_000_000)\n"
        "assert head.second.second.first == 2\n"
        "del head\n"
        "head = None\n"
        "for i in range(1_000_000):\n"
        "    head = classes.Pair(i, head)\n"
        "del head\n"
        "print('freed')\n"
    )
    done = subprocess.run([PYTHON, "-c", script], cwd=TESTMODS, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "freed\n"), done.stderr


def test_functions_bind_as_methods_and_serve_as_static_and_property():
    widget = classes.Widget(5)
    assert widget.size == 5
    assert classes.Widget.make(3) == 3
    assert widget.make(4) == 4
    bound = widget.__init__
    assert bound.__self__ is widget
    assert str(inspect.signature(bound)) == "(size)"
    assert classes.Widget.__init__.__qualname__ == "Widget.__init__"


def test_native_exception_class_has_its_own_initialiser():
    error = classes.Failure(7, detail="why")
    assert isinstance(error, Exception)
    assert (error.args, error.code, error.detail) == ((7,), 7, "why")
    assert classes.Failure.__doc__ == "An error class with its own initialiser."
    assert classes.Failure.__module__ == "qx_classes"
    with pytest.raises(classes.Failure):
        raise classes.Failure(1)


def test_class_attributes_and_instance_attributes_are_where_python_looks():
    widget = classes.Widget(9)
    assert classes.Widget.KIND == "widget"
    assert widget.__dict__ == {"_size": 9}


def test_a_native_next_slot():
    assert list(classes.Countdown(3)) == [2, 1, 0]
    countdown = classes.Countdown(2)
    assert countdown.__next__() == 1 and next(countdown) == 0
    with pytest.raises(StopIteration):
        countdown.__next__()
    with pytest.raises(StopIteration):
        next(countdown)

    class Doubled(classes.Countdown):
        def __next__(self):
            return 2 * super().__next__()

    assert list(Doubled(3)) == [4, 2, 0]
    assert list(type("Same", (classes.Countdown,), {})(2)) == [1, 0]
