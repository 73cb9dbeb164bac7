// Test module for qx/mappings.hpp: `{**target, **mapping}` written into target.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(qx_mappings) {
    m.def("spread", {"target", "mapping"}, [](handle target, handle mapping) {
        spread_into(py::reinterpret_borrow<dict>(target), mapping);
    });
}
