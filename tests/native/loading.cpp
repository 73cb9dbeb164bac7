// Test module for qx/loading.hpp: a module that claims to be compiled for
// another interpreter (QX_COMPILETIME_VERSION holds for the whole translation
// unit), and whose body fails while QX_LOADING_FAIL_BODY is set in the
// environment.
#define QX_COMPILETIME_VERSION "3.7"
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(qx_loading) {
    object counter = call_method(attr(import("builtins"), "__dict__"_n), "setdefault"_n, str("_qx_loading_body_runs"), list());
    call_method(counter, "append"_n, str(m.name()));
    if (truthy(call_method(attr(import("os"), "environ"_n), "get"_n, str("QX_LOADING_FAIL_BODY"))))
        raise(PyExc_RuntimeError, "body failed on purpose");
    m.set("LOADED", bool_(true));
}
