// A test-only module for the runtime's smaller helpers.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(qxextra) {
    m.def("spread", {"target", "mapping"}, [](handle target, handle mapping) {
        spread_into(py::reinterpret_borrow<dict>(target), mapping);
    });
    // A new function of one declaration per call, each with its own default.
    m.def("make_adder", {"default"}, [](handle fallback) {
        return function("add", {"x", arg("y") = borrow(fallback)}, [](handle x, handle y) -> object {
            return steal(PyNumber_Add(x.ptr(), y.ptr()));
        });
    });
}
