// A test-only module for declared parameter types of native functions.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(qxannotate) {
    object fn = m.def("scale", {"value", arg("factor") = int_(2)},
                      [](object value, object factor) { return value * factor; });
    dict annotations;
    annotations["value"] = builtin("float");
    annotations["return"] = builtin("float");
    annotate(fn, annotations);

    // Asked for its signature first, annotated afterwards.
    object late = m.def("late", {"x"}, [](object x) { return x; });
    import("inspect").attr("signature")(late);
    dict late_annotations;
    late_annotations["x"] = builtin("str");
    annotate(late, late_annotations);

    // A closure, which makes its Python twin only when it needs it.
    m.def("annotated_closure", {}, []() {
        object scaled = closure("scaled", {"value"}, [](object value) { return value; });
        dict closure_annotations;
        closure_annotations["value"] = builtin("float");
        annotate(scaled, closure_annotations);
        return scaled;
    });
}
