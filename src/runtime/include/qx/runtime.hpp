// Everything a module source needs, and the one spelling of each Python
// construct that module code uses:
//
//   Python                              module code
//   ------------------------------------------------------------------------
//   the module a.b.c                    QX_MODULE(c) { ... }   (QX_MAIN_MODULE(c) when run as __main__ too)
//   import a.b                          m.import_module("a.b")             (module body)
//   import a.b as c                     m.import_module("a.b", "c")
//   from a.b import x [as y]            m.from_import("a.b", "x"[, "y"])
//   import a.b / from a.b import x      import("a.b"_n) / import_from("a.b", "x")
//     (inside a function)
//   builtins.x (the builtin itself)     builtin("x")
//   sys.modules.get("a.b")              loaded_module("a.b"_n)
//   logger = logging.getLogger(__name__) m.set("logger", module_logger(m))
//   NAME = value                        m.set("NAME", value)
//   def f(a, b=1, *args, **kw): ...     m.def("f", {"a", arg("b") = int_(1), "*args", "**kw"}, f)
//   @decorator def f(...): ...          m.set("f", call(decorator, function("f", {...}, f)))
//   a nested def                        closure("inner", {...}, [f = held(f)](...) {...})
//   a local across a yield / a capture  held<object> x = ...; / [x = held(x)]     (the collector sees it)
//   functools.partial(fn, first)        bind_front(fn, first, "inner")
//     (as a nested def that hands its arguments on)
//   f.__annotations__ = {...}           annotate(f, annotations)
//   class C(Base): ...                  class_builder(m, "C", {Base}).def(...).create_in_module()
//   a small record of object fields     struct T : native_object {...} + native_class<T>
//   self._x read on every call          instance_attributes / slot_field
//     (a native field moved uncounted   reference_in(field)                (hot paths only)
//      on a hot path)
//   NAME (a module global, at use)      global("NAME"_n)
//   "name" as an attribute or key       "name"_n
//   y = x (a reference of our own)      object y = borrow(x)
//   a constant kept for every call      keep_alive(value)                  (a handle for the process)
//   obj.name                            attr(obj, "name"_n)
//   obj.name = value / del obj.name     set_attr(obj, "name"_n, value) / del_attr(obj, "name"_n)
//   getattr(obj, "n", d) / (.., None)   getattr_or(obj, "n"_n, d) / getattr_or_none(obj, "n"_n)
//   hasattr(obj, "n")                   has_attr(obj, "n"_n)
//   obj[key] / obj[key] = value         item(obj, key) / set_item(obj, key, value)
//   del obj[key]                        del_item(obj, key)
//   mapping.get(key)                    get_or_none(mapping, key)
//   f(a, k=v)                           call(f, a, "k"_kw = v)
//   obj.m(a, k=v)                       call_method(obj, "m"_n, a, "k"_kw = v)
//   try: obj.m(a) except E: pass        call_method_except(E, obj, "m"_n, a)      (empty when E was raised)
//   f(*args, **kwargs)                  call_unpacked(f, args, kwargs)
//   f(a) on a daemon thread's loop      daemon_call(f, {a}) / daemon_call(f, {a}, args, kwargs)
//   a is b / x is None                  a.is(b) / is_none(x)
//   bool(x) / x == y / x in c           truthy(x) / equal(x, y) / contains(c, x)
//   x == y / x > y / x < y, as objects  eq(x, y) / gt(x, y) / lt(x, y)
//   str(x) / repr(x) / format(x) / len  str_of(x) / repr_of(x) / formatted(x) / len(x)
//   f"text {x}" / "a" + str(x)          concat({"text "_n, formatted(x)}) / concat({"a"_n, str_of(x)})
//     (every text that holds a Python value is made so, never as a C++ text)
//   a `str name` parameter (compiled)   require_declared_str(name, "name")
//   isinstance(x, C)                    isinstance(x, C)
//   [a, b]                              make_list({a, b})
//   a, b = pair                         auto [a, b] = unpack<2>(pair)
//   iter(xs) / next(it)                 iterate(xs) / next_item(it)         (empty at the end)
//   for x in xs:                        for (handle x : xs)
//   for x in it: ... yield x            held<object> it = iterate(xs);
//     (in a coroutine, or wherever x    for (object x = next_item(it); x; x = next_item(it)) { ... co_yield ... }
//      must outlive the step)
//   {**a, **b}                          spread_into(target, mapping)
//   several writes seen whole           write_batch
//   raise E("text") / raise E(f"...")   raise(PyExc_E, "text") / raise(PyExc_E, concat({...}))
//   raise E(a, b) / raise e             raise(PyExc_E, make_tuple(a, b)) / raise(e)
//   except E as e:                      catch (error& e) { if (!matches(e, E)) throw; handling scope(e); ... }
//     (bare `except:` / cleanup, then   catch (error& e) { handling scope(e); ...; throw; }
//      `raise`)
//   e, inside the handler               exception_of(e)
//   with m as v:                        with(m, [&](handle v) { ... })
//   with m as v: ... yield              context block(m); try { ... } catch (...) { block.fail(); } block.close();
//     (in a coroutine, where a lambda cannot hold a co_yield; __exit__ sees whatever left the block)
//   a generator function                generator body(...) + m.def / as_python_generator(...)
//
// The runtime's own, at the interpreter's C interface (no row: module code
// has no use for them): steal, interned, current_error, restore, guarded,
// set_error_from_current_exception, unwind_boundary and park_thread_at_exit
// (unwinding.hpp), is_native_function, set_qualname, current_module_name.
//
// Raw C-API calls stay in the runtime, except in a module's measured hot
// path, where a comment names the benchmark that measures it; private
// CPython API only through compat.hpp, which says for which versions it
// holds.
#pragma once

#include "qx/attributes.hpp"
#include "qx/calls.hpp"
#include "qx/classes.hpp"
#include "qx/contexts.hpp"
#include "qx/errors.hpp"
#include "qx/functions.hpp"
#include "qx/generators.hpp"
#include "qx/iteration.hpp"
#include "qx/loading.hpp"
#include "qx/logging.hpp"
#include "qx/mappings.hpp"
#include "qx/names.hpp"
#include "qx/objects.hpp"
#include "qx/threads.hpp"
#include "qx/unwinding.hpp"
#include "qx/values.hpp"
