// quillorandex.tracking.contactbind: the usage event sent when a user logs in.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(contactbind) {
    m.import_module("datetime");
    m.from_import("quillorandex.tracking.utils", "get_tool_version");
    m.from_import("quillorandex.tracking.utils", "get_system");
    m.from_import("quillorandex.tracking.utils", "get_cpu_count");
    m.from_import("quillorandex.tracking.utils", "get_gpu_count");

    handle module = m.ptr();

    m.def("send_contactbind", {"tracker", "reqscope"}, [module](handle tracker, handle reqscope) {
        object datetime = module.attr("datetime");
        dict payload;
        payload["email"] = reqscope.attr("get")("user_email");
        payload["user_id"] = reqscope.attr("get")("user_id");
        payload["Version"] = module.attr("get_tool_version")();
        // UTC without a zone designator; the fraction only when there is one.
        object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
        payload["$time"] = now.attr("replace")(py::arg("tzinfo") = none()).attr("isoformat")();
        payload["Session ID"] = "";
        payload["Number of GPUs"] = module.attr("get_gpu_count")();
        payload["Number of CPUs"] = module.attr("get_cpu_count")();
        payload["OS"] = module.attr("get_system")();
        tracker.attr("emit")("contactbind", reqscope, payload);
    }, "Sends a MixPanel event when user logs in");
}
