"""Native functions as Python's tools see them: `inspect` and `typing` take
them for functions compiled from Python, and nested ones are named after
the declaration they are made in."""
import inspect
import json
import typing

import pytest
from test_loading import run_child

import qxannotate
import qxextra
import qxtest


def rebuilt_signature(fn):
    """The signature `inspect` builds from `__code__`, `__defaults__`,
    `__kwdefaults__` and `__annotations__`, as it does for a Python function."""
    return inspect._signature_from_function(inspect.Signature, fn)


@pytest.mark.parametrize(
    "fn",
    [
        qxtest.signature_demo,
        qxtest.keyword_only,
        qxtest.count_up,
        qxtest.Widget.make,
        qxtest.make_adder(1),
        qxextra.make_adder(1, True),
        qxannotate.scale,
        qxannotate.annotated_closure(),
        qxtest.curry(print, 1),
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
    fn = qxtest.signature_demo
    code = fn.__code__
    assert (code.co_name, code.co_argcount, code.co_kwonlyargcount) == ("signature_demo", 2, 2)
    assert code.co_varnames[:6] == ("a", "b", "c", "d", "args", "kwargs")
    assert code.co_flags & inspect.CO_VARARGS and code.co_flags & inspect.CO_VARKEYWORDS
    assert (fn.__defaults__, fn.__kwdefaults__, fn.__annotations__) == ((2,), {"d": None}, {})
    assert (qxtest.keyword_only.__defaults__, qxtest.keyword_only.__kwdefaults__) == (None, None)
    assert fn.__code__ is code


@pytest.mark.parametrize(
    "fn, expected",
    [
        (qxtest.count_up, True),
        (qxtest.call_each, True),
        (qxtest.signature_demo, False),
        (qxtest.Widget(1).closure, False),
        (qxtest.curry(print, 1), False),
    ],
)
def test_generator_function_is_the_one_whose_body_returns_a_lazy_sequence(fn, expected):
    assert inspect.isgeneratorfunction(fn) is expected


def test_annotations_are_set_as_on_a_python_function():
    fn = qxtest.make_adder(1)
    assert fn.__annotations__ == {} and fn.__annotations__ is fn.__annotations__
    fn.__annotations__ = {"x": int}
    assert inspect.signature(fn).parameters["x"].annotation is int
    with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
        fn.__annotations__ = [("x", int)]
    fn.__annotations__ = None
    assert fn.__annotations__ == {} and inspect.signature(fn).parameters["x"].annotation is inspect.Parameter.empty


def test_annotating_a_closure_shows_in_its_later_twin():
    fn = qxannotate.annotated_closure()
    assert fn.__annotations__ == {"value": float}
    assert str(inspect.signature(fn)) == "(value: float)"


@pytest.mark.parametrize(
    "make, qualname",
    [
        (lambda: qxextra.make_adder(1, True), "make_adder.<locals>.add"),
        (qxtest.nested_in_helper, "nested_in_helper.<locals>.inner"),
        (lambda: next(qxtest.closures_in_body()), "closures_in_body.<locals>.step"),
        (lambda: qxtest.Widget(1).closure(), "Widget.closure.<locals>.inner"),
        (lambda: qxtest.curry(print, 1), "curry.<locals>.inner"),
    ],
    ids=["body", "helper", "generator-body", "method", "curried"],
)
def test_closure_is_named_after_the_declaration_it_is_made_in(make, qualname):
    fn = make()
    assert fn.__qualname__ == qualname
    assert repr(fn).startswith("<function " + qualname + " at ")


@pytest.mark.parametrize("kind", [type(qxtest.signature_demo), type(qxtest.count_up(1, []))])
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
