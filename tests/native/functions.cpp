// Test module for qx/functions.hpp: declared parameters as Python binds them,
// functions made afresh per call, closures named after where they are made,
// declared parameter types, and calls as tracebacks, profilers and mocks see
// them.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// A helper that the body of a native function calls.
object make_inner() { return closure("inner", {}, []() {}); }

// Yields a closure made in the body.
generator closures_in_body() { co_yield closure("step", {}, []() {}); }

// A closure that calls what it was given.
object make_caller(object fn) {
    return closure("inner", {"*args"}, [fn](tuple args) { return call_unpacked(fn, args, dict()); });
}

// mapping[key]; a failure is logged with its trace and raised again.
object logged_lookup(handle mapping, handle key, handle logger) {
    try {
        return item(mapping, key);
    } catch (error& e) {
        handling scope(e);
        call_method(logger, "exception"_n, "lookup failed"_n);
        throw;
    }
}

}  // namespace

QX_MODULE(qx_functions) {
    m.def("signature_demo", {"a", arg("b") = int_(2), "*args", "c", arg("d") = none(), "**kwargs"},
          [](object a, object b, tuple args, object c, object d, dict kwargs) {
              return make_tuple(a, b, args, c, d, kwargs);
          }, "Returns what it was given.");
    m.def("keyword_only", {"a", "*", "b"}, [](object a, object b) { return make_tuple(a, b); });

    // A new function per call whose state is the C++ capture.
    m.def("adder", {"n"}, [](object n) {
        return function("add", {"x"}, [n](object x) { return n + x; });
    });
    // A new function of one declaration per call, each with its own default;
    // closures make their Python twin only when they need it, and are named
    // after the function that makes them.
    m.def("make_adder", {"default", arg("as_closure") = bool_(false)}, [](handle fallback, bool as_closure) {
        auto add = [](object x, object y) { return x + y; };
        object made = as_closure ? closure("add", {"x", arg("y") = borrow(fallback)}, add)
                                 : function("add", {"x", arg("y") = borrow(fallback)}, add);
        return made;
    });
    m.def("nested_in_helper", {}, []() { return make_inner(); });
    m.def("closures_in_body", {}, []() { return closures_in_body(); });

    object fn = m.def("scale", {"value", arg("factor") = int_(2)},
                      [](object value, object factor) { return value * factor; });
    dict annotations;
    set_item(annotations, "value"_n, builtin("float"));
    set_item(annotations, "return"_n, builtin("float"));
    annotate(fn, annotations);

    // Asked for its signature first, annotated afterwards.
    object late = m.def("late", {"x"}, [](object x) { return x; });
    call_method(import("inspect"), "signature"_n, late);
    dict late_annotations;
    set_item(late_annotations, "x"_n, builtin("str"));
    annotate(late, late_annotations);

    m.def("call_through", {"fn", "*args"}, [](object fn, tuple args) { return call_unpacked(fn, args, dict()); });
    m.def("make_caller", {"fn"}, make_caller);
    m.def("logged_lookup", {"mapping", "key", "logger"}, logged_lookup);
    class_builder(m, "Counter", {}, "Counts by steps.")
        .def("__init__", {"self"}, [](handle self) { set_attr(self, "total"_n, int_(0)); })
        .def("add", {"self", "n", "*", arg("step") = int_(1)},
             [](handle self, object n, object step) {
                 object total = attr(self, "total"_n) + n * step;
                 set_attr(self, "total"_n, total);
                 return total;
             })
        .create_in_module();

    // A closure, which makes its Python twin only when it needs it.
    m.def("annotated_closure", {}, []() {
        object scaled = closure("scaled", {"value"}, [](object value) { return value; });
        dict closure_annotations;
        set_item(closure_annotations, "value"_n, builtin("float"));
        annotate(scaled, closure_annotations);
        return scaled;
    });
}
