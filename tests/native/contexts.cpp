// Test module for qx/contexts.hpp: a with block around a Python body.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(qx_contexts) {
    // with manager as value: body(value); the body's result or None when swallowed.
    m.def("run_with", {"manager", "body"}, [](object manager, object body) {
        return with(manager, [&](handle value) { return call(body, value); });
    });
}
