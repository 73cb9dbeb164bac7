// quillorandex.tracking.fitbegin: the usage event sent when the training of a
// model starts.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(fitbegin) {
    m.from_import("quillorandex.tracking.utils", "get_layer_counts");
    m.from_import("quillorandex.tracking.utils", "get_tool_version");

    handle module = m.ptr();

    m.def("send_fitbegin", {"tracker", "reqscope", "model_id", "graph_spec"},
          [module](handle tracker, handle reqscope, handle model_id, handle graph_spec) {
              dict payload;
              payload["model_id"] = model_id;
              payload["version"] = module.attr("get_tool_version")();
              payload.attr("update")(module.attr("get_layer_counts")(graph_spec));
              tracker.attr("emit")("training-started", reqscope, payload);
          });
}
