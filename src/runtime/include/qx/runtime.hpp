// Everything a module source needs, and the one spelling of each Python
// construct that module code uses:
//
//   Python                              module code
//   ------------------------------------------------------------------------
//   import a.b                          m.import_module("a.b")             (module body)
//   import a.b as c                     m.import_module("a.b", "c")
//   from a.b import x [as y]            m.from_import("a.b", "x"[, "y"])
//   import a.b / from a.b import x      import("a.b"_n) / import_from("a.b", "x")
//     (inside a function)
//   sys.modules.get("a.b")              loaded_module("a.b"_n)
//   logger = logging.getLogger(__name__) m.set("logger", module_logger(m))
//   NAME = value                        m.set("NAME", value)
//   def f(a, b=1, *args, **kw): ...     m.def("f", {"a", arg("b") = int_(1), "*args", "**kw"}, f)
//   a nested def                        closure("inner", {...}, [captures](...) {...})
//   class C(Base): ...                  class_builder(m, "C", {Base}).def(...).create_in_module()
//   NAME (a module global, at use)      global("NAME"_n)
//   "name" as an attribute or key       "name"_n
//   obj.name                            attr(obj, "name"_n)
//   obj.name = value                    set_attr(obj, "name"_n, value)
//   obj[key] / obj[key] = value         item(obj, key) / set_item(obj, key, value)
//   f(a, k=v)                           call(f, a, "k"_kw = v)
//   obj.m(a, k=v)                       call_method(obj, "m"_n, a, "k"_kw = v)
//   f(*args, **kwargs)                  call_unpacked(f, args, kwargs)
//   x is None / bool(x) / x == y        is_none(x) / truthy(x) / equal(x, y)
//   str(x) / repr(x) / len(x)           str_of(x) / repr_of(x) / len(x)
//   f"text {x}" / "a" + str(x)          concat({"text "_n, formatted(x)}) / concat({"a"_n, str_of(x)})
//     (every text that holds a Python value is made so, never as a C++ text)
//   isinstance(x, C) / hasattr(x, "n")  isinstance(x, C) / has_attr(x, "n"_n)
//   a, b = pair                         auto [a, b] = unpack<2>(pair)
//   for x in xs / next(it)              for (handle x : xs) / next_item(it)
//   {**a, **b}                          spread_into(target, mapping)
//   several writes seen whole           write_batch
//   raise E("text") / raise E(f"...")   raise(PyExc_E, "text") / raise(PyExc_E, concat({...}))
//   except E as e:                      catch (error& e) { if (!matches(e, E)) throw; handling scope(e); ... }
//   with m as v:                        with(m, [&](handle v) { ... })
//   a generator function                generator body(...) + as_python_generator(...)
//
// Raw C-API calls stay in the runtime, except in a module's measured hot
// path, where a comment names the benchmark that measures it.
#pragma once

#include "qx/classes.hpp"
#include "qx/contexts.hpp"
#include "qx/core.hpp"
#include "qx/errors.hpp"
#include "qx/functions.hpp"
#include "qx/generators.hpp"
#include "qx/loading.hpp"
#include "qx/logging.hpp"
#include "qx/mappings.hpp"
#include "qx/threads.hpp"
