// quillorandex.tracking.fitbegin: the usage event sent when the training of a
// model starts.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// The payload is completed before the emit, so a failure while counting layers sends no event.
void send_fitbegin(handle tracker, handle reqscope, handle model_id, handle graph_spec) {
    dict payload;
    set_item(payload, "model_id"_n, model_id);
    set_item(payload, "version"_n, call(global("get_tool_version"_n)));
    // Merged after the fixed keys: a layer count named "model_id" or "version" would replace the
    // value set above.
    call_method(payload, "update"_n, call(global("get_layer_counts"_n), graph_spec));
    call_method(tracker, "emit"_n, "training-started"_n, reqscope, payload);
}

}  // namespace

QX_MODULE(fitbegin) {
    m.from_import("quillorandex.tracking.utils", "get_layer_counts");
    m.from_import("quillorandex.tracking.utils", "get_tool_version");

    m.def("send_fitbegin", {"tracker", "reqscope", "model_id", "graph_spec"}, send_fitbegin);
}
