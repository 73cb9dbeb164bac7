// A module that claims to be compiled for another interpreter, and whose body
// fails while QXTEST_FAIL_BODY is set in the environment.
#define QX_COMPILETIME_VERSION "3.7"
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(qxtest_oldversion) {
    object os = import("os");
    object counter = import("builtins").attr("__dict__").attr("setdefault")("_qxtest_body_runs", list());
    counter.attr("append")(m.name());
    if (truthy(os.attr("environ").attr("get")("QXTEST_FAIL_BODY"))) raise(PyExc_RuntimeError, "body failed on purpose");
    m.set("LOADED", bool_(true));
}
