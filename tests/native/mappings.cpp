// Test module for qx/mappings.hpp: `{**target, **mapping}` written into
// target, and a batch of item writes.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Two writes whose replaced values report, when released, what the mapping
// holds: both writes are done by then.
void write_two(handle first, handle second, handle value) {
    write_batch writes;
    writes.set_item(first, "k"_n, value);
    writes.set_item(second, "k"_n, value);
}

}  // namespace

QX_MODULE(qx_mappings) {
    m.def("spread", {"target", "mapping"}, [](handle target, handle mapping) {
        spread_into(py::reinterpret_borrow<dict>(target), mapping);
    });
    m.def("write_two", {"first", "second", "value"}, write_two);
}
