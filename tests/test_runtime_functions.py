"""Native functions: calls bound as Python binds them, with the host's own
errors; functions made afresh per call; declared types; and the functions
as Python's tools see them: `inspect` and `typing` take them for functions
compiled from Python, and nested ones are named after the declaration they
are made in."""
import cProfile
import functools
import gc
import inspect
import json
import linecache
import logging
import os
import pickle
import pstats
import sys
import traceback
import textwrap
import types
import typing
import weakref
from unittest import mock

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


# Calls as the interpreter's tools see them: each native case beside the
# plain Python of the same shape.


def _plain_call_through(fn, *args):
    return fn(*args)


def _plain_make_caller(fn):
    def inner(*args):
        return fn(*args)

    return inner


def _plain_curry(fn, first):
    def inner(*args, **kwargs):
        return fn(first, *args, **kwargs)

    return inner


def _plain_call_each(fns):
    for fn in fns:
        yield fn()


def _plain_logged_lookup(mapping, key, logger):
    try:
        return mapping[key]
    except Exception:
        logger.exception("lookup failed")
        raise


def _fail():
    raise LookupError("deep")


PASSES = {
    "function": (lambda fn: qx_functions.call_through(fn), lambda fn: _plain_call_through(fn), "call_through"),
    "closure": (lambda fn: qx_functions.make_caller(fn)(), lambda fn: _plain_make_caller(fn)(),
                "make_caller.<locals>.inner"),
    "front binding": (lambda fn: qx_threads.curry(lambda _: fn(), None)(),
                      lambda fn: _plain_curry(lambda _: fn(), None)(), "curry.<locals>.inner"),
    "lazy sequence": (lambda fn: list(qx_generators.call_each([fn])), lambda fn: list(_plain_call_each([fn])),
                      "call_each"),
}


def _entries(run):
    with pytest.raises(LookupError) as caught:
        run(_fail)
    return traceback.extract_tb(caught.value.__traceback__)


@pytest.mark.parametrize("case", sorted(PASSES))
def test_error_leaving_native_code_has_its_entry_as_plain_python_does(case):
    native, plain, qualname = PASSES[case]
    entries, plain_entries = _entries(native), _entries(plain)
    # The same frames, named alike, after the line that made the call here.
    names = [e.name for e in entries[1:] if e.name != "<lambda>"]
    plain_names = [_NATIVE_NAMES.get(e.name, e.name) for e in plain_entries[1:] if e.name != "<lambda>"]
    assert names == plain_names and names[-1] == "_fail"
    [entry] = [e for e in entries if e.filename.endswith(".cpp")]
    # Named by qualname in its module's C++ source, with a line linecache finds.
    assert entry.filename == os.path.realpath(entry.filename) and os.path.exists(entry.filename)
    assert linecache.getline(entry.filename, entry.lineno).strip() == entry.line != ""
    frames = [tb.tb_frame for tb in _walk(_trace_of(native))]
    [code] = [f.f_code for f in frames if f.f_code.co_filename.endswith(".cpp")]
    assert code.co_qualname == qualname and code.co_name == qualname.rsplit(".", 1)[-1]
    assert frames[[f.f_code for f in frames].index(code)].f_globals is sys.modules[native_module(case)].__dict__


def native_module(case):
    return {"front binding": "qx_threads", "lazy sequence": "qx_generators"}.get(case, "qx_functions")


def _trace_of(run):
    with pytest.raises(LookupError) as caught:
        run(_fail)
    return caught.value.__traceback__


def _walk(trace):
    while trace is not None:
        yield trace
        trace = trace.tb_next


def test_entry_names_the_declaration_in_the_source():
    [entry] = [e for e in _entries(PASSES["function"][0]) if e.filename.endswith(".cpp")]
    assert entry.filename.endswith(os.path.join("tests", "native", "functions.cpp"))
    assert '"call_through"' in entry.line


def test_error_caught_and_logged_in_native_code_is_logged_with_its_frames(caplog):
    logger = logging.getLogger("qx_functions.test")
    seen = {}
    for name, lookup in (("native", qx_functions.logged_lookup), ("plain", _plain_logged_lookup)):
        caplog.clear()
        with pytest.raises(KeyError) as caught:
            lookup({}, "location", logger)
        [record] = caplog.records
        assert "Traceback (most recent call last):" in caplog.text and "KeyError: 'location'" in caplog.text
        logged = [e.name for e in traceback.extract_tb(record.exc_info[2])]
        raised = [e.name for e in traceback.extract_tb(caught.value.__traceback__)]
        seen[name] = logged, raised
    assert seen["native"][0] == ["logged_lookup"] and seen["plain"][0] == ["_plain_logged_lookup"]
    # Raised on, the error has the function's entry once.
    assert seen["native"][1][1:] == ["logged_lookup"] and seen["plain"][1][1:] == ["_plain_logged_lookup"]


def _scale(value, factor=2):
    return value * factor


def test_cprofile_gives_native_functions_rows_with_their_own_time():
    rows = {}
    for name, scale, through in (("native", qx_functions.scale, qx_functions.call_through),
                                 ("plain", _scale, _plain_call_through)):
        profile = cProfile.Profile()
        profile.enable()
        for i in range(50):
            scale(i)
            through(scale, i)
        profile.disable()
        stats = pstats.Stats(profile).stats
        rows[name] = {
            _NATIVE_NAMES.get(func[2], func[2]): (calls, sorted(_NATIVE_NAMES.get(c[2], c[2]) for c in callers))
            for func, (_, calls, _, _, callers) in stats.items()
            if not func[2].startswith("<")  # the profiler's own methods
        }
        if name == "native":
            files = {func[0] for func in stats if func[2] in ("scale", "call_through")}
    assert files == {os.path.join(os.path.dirname(os.path.dirname(__file__)), "tests", "native", "functions.cpp")}
    assert rows["native"] == rows["plain"]
    assert rows["native"]["scale"] == (100, ["call_through"])  # called from here: the profile's root
    assert rows["native"]["call_through"][0] == 50


_NATIVE_NAMES = {"_plain_call_through": "call_through", "_plain_call_each": "call_each", "_scale": "scale",
                 "_plain_logged_lookup": "logged_lookup"}


def _events(hook, run, names):
    seen = []

    def hear(frame, event, arg):
        if frame.f_code.co_name in names and event in ("call", "return", "exception"):
            seen.append((event, frame.f_code.co_name, arg if event == "return" else None))
        return hear

    hook(hear)
    try:
        run()
    except LookupError:
        pass
    finally:
        hook(None)
    return seen


def _as_native(events):
    return [(e, _NATIVE_NAMES.get(n, n), a) for e, n, a in events]


@pytest.mark.parametrize("hook", [sys.setprofile, sys.settrace], ids=["setprofile", "settrace"])
@pytest.mark.parametrize(
    "native, plain",
    [
        (lambda: qx_functions.call_through(qx_functions.scale, 3), lambda: _plain_call_through(_scale, 3)),
        (lambda: qx_functions.call_through(_fail), lambda: _plain_call_through(_fail)),
        (lambda: list(qx_generators.call_each([lambda: 1, lambda: 2])),
         lambda: list(_plain_call_each([lambda: 1, lambda: 2]))),
    ],
    ids=["call and return", "error", "lazy sequence"],
)
def test_profile_and_trace_functions_hear_native_calls(hook, native, plain):
    names = {"call_through", "scale", "call_each", "_plain_call_through", "_scale", "_plain_call_each", "_fail",
             "<lambda>"}
    heard = _events(hook, native, names)
    plain_heard = _events(hook, plain, names)
    assert heard and heard == _as_native(plain_heard)
    # The "exception" event carries what the interpreter gives it.
    for (event, _, _), (plain_event, _, _) in zip(heard, plain_heard):
        assert event == plain_event


def test_a_failing_profile_function_fails_the_call_as_for_python():
    def refuse(frame, event, arg):
        if frame.f_code.co_name == "scale":
            raise OSError("profiler broke")

    sys.setprofile(refuse)
    try:
        with pytest.raises(OSError, match="profiler broke"):
            qx_functions.scale(2)
    finally:
        sys.setprofile(None)
    assert sys.getprofile() is None  # the host drops a profile function that failed


class _PlainCounter:
    def __init__(self):
        self.total = 0

    def add(self, n, *, step=1):
        self.total += n * step
        return self.total


def _plain_keyword_only(a, *, b):
    return (a, b)


@pytest.mark.parametrize(
    "spec, good, bad",
    [
        ("keyword_only", ((1,), {"b": 2}), [((1, 2), {}), ((), {"b": 2}), ((1,), {"b": 2, "c": 3})]),
        ("Counter.add", ((None, 1), {"step": 2}), [((None,), {}), ((None, 1, 2), {}), ((None, 1), {"x": 1})]),
    ],
)
def test_autospec_refuses_calls_the_signature_refuses(spec, good, bad):
    plain_specs = {"keyword_only": _plain_keyword_only, "Counter.add": _PlainCounter.add}
    for fn in (_resolve(qx_functions, spec), plain_specs[spec]):
        mocked = mock.create_autospec(fn, return_value="mocked")
        assert mocked(*good[0], **good[1]) == "mocked"
        for args, kwargs in bad:
            with pytest.raises(TypeError):
                mocked(*args, **kwargs)
        mocked.assert_called_once_with(*good[0], **good[1])


def _resolve(module, dotted):
    obj = module
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def test_patch_with_autospec_checks_module_functions_and_methods_as_for_python():
    with mock.patch.object(qx_functions, "keyword_only", autospec=True) as patched:
        qx_functions.keyword_only(1, b=2)
        with pytest.raises(TypeError):
            qx_functions.keyword_only(1, 2)
    patched.assert_called_once_with(1, b=2)
    for cls in (qx_functions.Counter, _PlainCounter):
        with mock.patch.object(cls, "add", autospec=True, return_value=7) as add:
            counter = cls()
            assert counter.add(1, step=3) == 7
            with pytest.raises(TypeError):
                counter.add()
        add.assert_called_once_with(counter, 1, step=3)
        # An instance's spec skips `self`, as for a Python method.
        instance = mock.create_autospec(cls, instance=True)
        instance.add(1)
        with pytest.raises(TypeError):
            instance.add(1, 2)
    assert qx_functions.Counter().add(2, step=2) == 4


def test_functions_stay_functions_to_inspect_typing_pickle_weakref_and_wraps():
    fn = qx_functions.scale
    assert isinstance(fn, types.FunctionType) and inspect.isfunction(fn) and type(fn).__name__ == "native_function"
    assert str(inspect.signature(fn)) == "(value: float, factor=2) -> float"
    assert typing.get_type_hints(fn) == {"value": float, "return": float}
    assert pickle.loads(pickle.dumps(fn)) is fn
    ref = weakref.ref(fn)
    assert ref() is fn

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__wrapped__ is fn and wrapper.__name__ == "scale" and wrapper(2.0) == 4.0
    assert str(inspect.signature(wrapper)) == str(inspect.signature(fn))
    assert repr(fn).startswith("<function scale at ")


def test_error_caught_further_up_has_every_entry_it_passed():
    logger = logging.getLogger("qx_functions.test")
    seen = []

    def on_error(err):
        seen.append([e.name for e in traceback.extract_tb(sys.exc_info()[2])])

    # Caught and raised on in logged_lookup, then through call_through, caught in catch_ordinary.
    qx_errors.catch_ordinary(lambda: qx_functions.call_through(qx_functions.logged_lookup, {}, "k", logger), on_error)
    assert seen == [["catch_ordinary", "<lambda>", "call_through", "logged_lookup"]]


@pytest.mark.parametrize("where", ["this thread", "another thread"])
def test_a_profile_function_set_before_the_module_loads_hears_its_calls(where):
    program = textwrap.dedent(f"""
        import sys, threading
        heard = []
        def hear(frame, event, arg):
            if frame.f_code.co_name == "scale":
                heard.append(event)
        def run():
            import qx_functions
            qx_functions.scale(2)
            list(qx_functions.closures_in_body())
        if {where!r} == "this thread":
            sys.setprofile(hear)
            run()
        else:
            started, done = threading.Event(), threading.Event()
            def other():
                sys.setprofile(hear)
                started.set()
                done.wait(60)
            thread = threading.Thread(target=other)
            thread.start()
            started.wait(60)
            import qx_functions  # loaded while another thread has the profile function
            threading.setprofile(hear)
            worker = threading.Thread(target=run)
            worker.start()
            worker.join(60)
            done.set()
            thread.join(60)
        sys.setprofile(None)
        print(heard)
    """)
    result = run_child(program)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["['call',", "'return']"]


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
