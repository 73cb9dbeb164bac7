"""Native functions: calls bound as Python binds them, with the host's own
errors; functions made afresh per call; declared types; and the functions
as Python's tools see them: `inspect` and `typing` take them for functions
compiled from Python, and nested ones are named after the declaration they
are made in."""
import gc
import inspect
import json
import pickle
import typing
import weakref

import pytest
from test_runtime_loading import run_child

import qx_classes
import qx_errors
import qx_functions
import qx_generators
import qx_threads


def test_function_has_the_attributes_python_tools_read():
    fn = qx_functions.signature_demo
    assert fn.__name__ == "signature_demo"
    assert fn.__qualname__ == "signature_demo"
    assert fn.__module__ == "qx_functions"
    assert fn.__doc__ == "Returns what it was given."
    assert str(inspect.signature(fn)) == "(a, b=2, *args, c, d=None, **kwargs)"


def test_function_dict_is_writable_like_a_decorator_expects():
    fn = qx_functions.adder(1)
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
    assert qx_functions.signature_demo(*args, **kwargs) == expected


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
        qx_functions.signature_demo(*args, **kwargs)
    assert str(native_error.value) == str(python_error.value)


def test_keyword_only_parameter_refuses_a_position():
    with pytest.raises(TypeError, match=r"keyword_only\(\) takes 1 positional argument but 2 were given"):
        qx_functions.keyword_only(1, 2)
    assert qx_functions.keyword_only(1, b=2) == (1, 2)


def test_wrong_argument_type_is_a_type_error_not_a_crash():
    with pytest.raises(TypeError):
        qx_errors.raise_as(ValueError, 42)


def test_functions_can_be_weakly_referenced():
    fn = qx_functions.adder(2)
    ref = weakref.ref(fn)
    assert ref() is fn
    del fn
    gc.collect()
    assert ref() is None


def test_module_function_pickles_by_reference():
    assert pickle.loads(pickle.dumps(qx_functions.signature_demo)) is qx_functions.signature_demo


def test_closures_keep_their_own_state():
    add3, add5 = qx_functions.adder(3), qx_functions.adder(5)
    assert (add3(1), add5(1)) == (4, 6)


@pytest.mark.parametrize("as_closure, name", [(False, "add"), (True, "make_adder.<locals>.add")])
def test_functions_of_one_declaration_keep_their_own_defaults(as_closure, name):
    one, ten = qx_functions.make_adder(1, as_closure), qx_functions.make_adder(10, as_closure)
    assert (one(1), ten(1), ten(1, 2)) == (2, 11, 3)
    with pytest.raises(TypeError) as raised:
        ten()
    assert str(raised.value) == name + "() missing 1 required positional argument: 'x'"
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'z'"):
        one(1, z=2)
    assert str(inspect.signature(one)) == "(x, y=1)"
    assert str(inspect.signature(ten)) == "(x, y=10)"
    assert ten.__qualname__ == name


def test_declared_types_show_in_annotations_and_signature():
    fn = qx_functions.scale
    assert fn.__annotations__ == {"value": float, "return": float}
    sig = inspect.signature(fn)
    assert sig.parameters["value"].annotation is float
    assert sig.parameters["factor"].annotation is inspect.Parameter.empty
    assert sig.parameters["factor"].default == 2
    assert sig.return_annotation is float
    assert fn(1.5) == 3.0


def test_signature_asked_before_annotating_is_made_again():
    assert inspect.signature(qx_functions.late).parameters["x"].annotation is str


def rebuilt_signature(fn):
    """The signature `inspect` builds from `__code__`, `__defaults__`,
    `__kwdefaults__` and `__annotations__`, as it does for a Python function."""
    return inspect._signature_from_function(inspect.Signature, fn)


@pytest.mark.parametrize(
    "fn",
    [
        qx_functions.signature_demo,
        qx_functions.keyword_only,
        qx_generators.count_up,
        qx_classes.Widget.make,
        qx_functions.adder(1),
        qx_functions.make_adder(1, True),
        qx_functions.scale,
        qx_functions.annotated_closure(),
        qx_threads.curry(print, 1),
    ],
    ids=["variadic", "keyword-only", "generator", "static", "made-per-call", "closure", "annotated", "annotated-closure",
         "curried"],
)
def test_function_is_function_like_to_inspect_and_typing(fn):
    assert inspect._signature_is_functionlike(fn)
    assert rebuilt_signature(fn) == inspect.signature(fn)
    assert typing.get_type_hints(fn) == fn.__annotations__
    assert inspect.getfullargspec(fn).args == [
        p.name for p in inspect.signature(fn).parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD
    ]
    assert fn.__globals__ is vars(inspect.getmodule(fn))
    assert fn.__closure__ is None


def test_code_and_defaults_are_those_of_the_declaration():
    fn = qx_functions.signature_demo
    code = fn.__code__
    assert (code.co_name, code.co_argcount, code.co_kwonlyargcount) == ("signature_demo", 2, 2)
    assert code.co_varnames[:6] == ("a", "b", "c", "d", "args", "kwargs")
    assert code.co_flags & inspect.CO_VARARGS and code.co_flags & inspect.CO_VARKEYWORDS
    assert (fn.__defaults__, fn.__kwdefaults__, fn.__annotations__) == ((2,), {"d": None}, {})
    assert (qx_functions.keyword_only.__defaults__, qx_functions.keyword_only.__kwdefaults__) == (None, None)
    assert fn.__code__ is code


@pytest.mark.parametrize(
    "fn, expected",
    [
        (qx_generators.count_up, True),
        (qx_generators.call_each, True),
        (qx_functions.signature_demo, False),
        (qx_classes.Widget(1).closure, False),
        (qx_threads.curry(print, 1), False),
    ],
)
def test_generator_function_is_the_one_whose_body_returns_a_lazy_sequence(fn, expected):
    assert inspect.isgeneratorfunction(fn) is expected


def test_annotations_are_set_as_on_a_python_function():
    fn = qx_functions.adder(1)
    assert fn.__annotations__ == {} and fn.__annotations__ is fn.__annotations__
    fn.__annotations__ = {"x": int}
    assert inspect.signature(fn).parameters["x"].annotation is int
    with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
        fn.__annotations__ = [("x", int)]
    fn.__annotations__ = None
    assert fn.__annotations__ == {} and inspect.signature(fn).parameters["x"].annotation is inspect.Parameter.empty


def test_annotating_a_closure_shows_in_its_later_twin():
    fn = qx_functions.annotated_closure()
    assert fn.__annotations__ == {"value": float}
    assert str(inspect.signature(fn)) == "(value: float)"


@pytest.mark.parametrize(
    "make, qualname",
    [
        (lambda: qx_functions.make_adder(1, True), "make_adder.<locals>.add"),
        (qx_functions.nested_in_helper, "nested_in_helper.<locals>.inner"),
        (lambda: next(qx_functions.closures_in_body()), "closures_in_body.<locals>.step"),
        (lambda: qx_classes.Widget(1).closure(), "Widget.closure.<locals>.inner"),
        (lambda: qx_threads.curry(print, 1), "curry.<locals>.inner"),
    ],
    ids=["body", "helper", "generator-body", "method", "curried"],
)
def test_closure_is_named_after_the_declaration_it_is_made_in(make, qualname):
    fn = make()
    assert fn.__qualname__ == qualname
    assert repr(fn).startswith("<function " + qualname + " at ")


@pytest.mark.parametrize("kind", [type(qx_functions.signature_demo), type(qx_generators.count_up(1, []))])
def test_runtime_types_cannot_be_made_or_changed_from_python(kind):
    with pytest.raises(TypeError, match="cannot create"):
        kind()
    with pytest.raises(TypeError, match="immutable type"):
        kind.__call__ = print


# The functions of the modules that return lazy sequences.
GENERATOR_FUNCTIONS = [
    "dorv.files.utils.chunkfetch:iterate_in_context",
    "dorv.files.utils.chunkfetch:write_chunks",
    "dorv.files.utils.subprocesses:cancelable_sequence",
    "dorv.files.utils.subprocesses:run_and_terminate",
    "dorv.utils.threading_:async_map",
]

# Every native callable of the built modules: module functions and the
# functions of the modules' classes (methods, static and class methods,
# property accessors). Run in a child interpreter that imports them all.
WALK = """
import glob, importlib, importlib.machinery, inspect, json, os, typing
TREE = os.environ["QX_TREE"]
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
names = sorted(os.path.relpath(p, TREE)[: -len(SUFFIX)].replace(os.sep, ".")
               for p in glob.glob(os.path.join(TREE, "**", "*" + SUFFIX), recursive=True))

def natives(module):
    def wanted(obj):
        return type(obj).__name__ == "native_function" and obj.__module__ == module.__name__
    for value in vars(module).values():
        if wanted(value):
            yield value
        if isinstance(value, type) and value.__module__ == module.__name__:
            for member in vars(value).values():
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                parts = [member.fget, member.fset, member.fdel] if isinstance(member, property) else [member]
                yield from (p for p in parts if wanted(p))

table, generator_functions, faults = [], [], []
for name in names:
    module = importlib.import_module(name)
    for fn in natives(module):
        where = name + ":" + fn.__qualname__
        table.append(where)
        if inspect.isgeneratorfunction(fn):
            generator_functions.append(where)
        try:
            if not inspect._signature_is_functionlike(fn):
                faults.append(where + ": not function-like")
            elif inspect._signature_from_function(inspect.Signature, fn) != inspect.signature(fn):
                faults.append(where + ": rebuilt signature differs")
            elif not isinstance(typing.get_type_hints(fn), dict):
                faults.append(where + ": no type hints")
            inspect.getfullargspec(fn)
        except Exception as e:
            faults.append(where + ": " + repr(e))
print(json.dumps({"modules": names, "table": table, "generator_functions": generator_functions, "faults": faults}))
"""


@pytest.mark.timeout(300)
def test_every_native_callable_of_the_modules_is_function_like():
    from conftest import TREE

    done = run_child(WALK, {"QX_TREE": TREE})
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    assert len(report["modules"]) == 32
    assert len(report["table"]) >= 130
    assert report["faults"] == []
    assert sorted(report["generator_functions"]) == GENERATOR_FUNCTIONS


def plain_make_adder(default, as_closure=False):
    def add(x, y=default):
        return x + y

    return add


@pytest.mark.parametrize(
    "make",
    [lambda d: qx_functions.make_adder(d, False), lambda d: qx_functions.make_adder(d, True), plain_make_adder],
    ids=["function", "closure", "plain"],
)
def test_a_cycle_through_a_default_is_collected(make):
    box = type("Box", (), {})()
    box.add = make(box)
    gone = []
    weakref.finalize(box, gone.append, "box")
    del box
    gc.collect()
    assert gone == ["box"]
