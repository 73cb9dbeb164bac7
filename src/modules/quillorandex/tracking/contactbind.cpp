// quillorandex.tracking.contactbind: the usage event sent when a user logs in.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Collects the user's identity, the tool version and facts about the machine, then emits them as
// one event. The emit comes last, so an exception while gathering a value means that no event is
// sent.
void send_contactbind(handle tracker, handle reqscope) {
    object datetime = global("datetime"_n);
    dict payload;
    set_item(payload, "email"_n, call_method(reqscope, "get"_n, "user_email"_n));
    set_item(payload, "user_id"_n, call_method(reqscope, "get"_n, "user_id"_n));
    set_item(payload, "Version"_n, call(global("get_tool_version"_n)));
    // UTC without a zone designator; the fraction only when there is one.
    object now = call_method(attr(datetime, "datetime"_n), "now"_n, attr(attr(datetime, "timezone"_n), "utc"_n));
    // An aware UTC value would print with "+00:00" at its end. Replacing tzinfo by None drops the
    // zone without shifting the clock, so 09:30:00+00:00 becomes 09:30:00.
    set_item(payload, "$time"_n, call_method(call_method(now, "replace"_n, "tzinfo"_kw = none()), "isoformat"_n));
    set_item(payload, "Session ID"_n, ""_n);
    set_item(payload, "Number of GPUs"_n, call(global("get_gpu_count"_n)));
    set_item(payload, "Number of CPUs"_n, call(global("get_cpu_count"_n)));
    set_item(payload, "OS"_n, call(global("get_system"_n)));
    call_method(tracker, "emit"_n, "contactbind"_n, reqscope, payload);
}

}  // namespace

// The sender looks these names up through global() when it runs, so they have to be bound in the
// module here.
QX_MODULE(contactbind) {
    m.import_module("datetime");
    m.from_import("quillorandex.tracking.utils", "get_tool_version");
    m.from_import("quillorandex.tracking.utils", "get_system");
    m.from_import("quillorandex.tracking.utils", "get_cpu_count");
    m.from_import("quillorandex.tracking.utils", "get_gpu_count");

    m.def("send_contactbind", {"tracker", "reqscope"}, send_contactbind, "Sends a MixPanel event when user logs in");
}
