// quillorandex.resources.outcomestash: the store of preprocessing results
// records, one per session, over a cache chosen by the composition root.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

void init(handle self, handle cache) { set_attr(self, "_cache"_n, cache); }

void set_results(handle self, handle session_id, handle status, handle metadata, handle error) {
    dict record;
    set_item(record, "metadata"_n, metadata);
    set_item(record, "status"_n, status);
    set_item(record, "error"_n, error);
    call_method(attr(self, "_cache"_n), "put"_n, session_id, record);
}

object get_results(handle self, handle session_id) {
    object cache = attr(self, "_cache"_n);
    if (contains(cache, session_id)) return call_method(cache, "get"_n, session_id);
    return none();
}

// The record as the object's own get_results gives it (a derived class may
// answer it otherwise).
object record_of(handle self, handle session_id) { return call_method(self, "get_results"_n, session_id); }

object get_status(handle self, handle session_id) {
    object record = record_of(self, session_id);
    if (truthy(record)) return item(record, "status"_n);
    return none();
}

object get_metadata(handle self, handle session_id) {
    object record = record_of(self, session_id);
    if (truthy(record)) return item(record, "metadata"_n);
    return none();
}

}  // namespace

QX_MODULE(outcomestash) {
    class_builder(m, "PreprocessingResultsAccess")
        .def("__init__", {"self", "cache"}, init)
        .def("set_results", {"self", "session_id", "status", arg("metadata") = none(), arg("error") = none()},
             set_results)
        .def("get_results", {"self", "session_id"}, get_results)
        .def("get_status", {"self", "session_id"}, get_status)
        .def("get_metadata", {"self", "session_id"}, get_metadata)
        .create_in_module();
}
