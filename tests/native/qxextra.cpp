// A test-only module for the runtime's smaller helpers.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(qxextra) {
    m.def("spread", {"target", "mapping"}, [](handle target, handle mapping) {
        spread_into(py::reinterpret_borrow<dict>(target), mapping);
    });
    // A new function of one declaration per call, each with its own default;
    // closures make their Python twin only when they need it, and are named
    // after the function that makes them.
    m.def("make_adder", {"default", arg("as_closure") = py::bool_(false)}, [](handle fallback, bool as_closure) {
        auto add = [](handle x, handle y) -> object { return steal(PyNumber_Add(x.ptr(), y.ptr())); };
        object made = as_closure ? closure("add", {"x", arg("y") = borrow(fallback)}, add)
                                 : function("add", {"x", arg("y") = borrow(fallback)}, add);
        return made;
    });
}
