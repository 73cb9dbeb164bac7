// quillorandex.resources.outcomestash: the store of preprocessing results
// records, one per session, over a cache chosen by the composition root.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

object get_results(handle self, handle session_id) {
    object cache = self.attr("_cache");
    if (contains(cache, session_id)) return cache.attr("get")(session_id);
    return none();
}

// The record as the object's own get_results gives it (a derived class may
// answer it otherwise).
object record_of(handle self, handle session_id) { return self.attr("get_results")(session_id); }

}  // namespace

QX_MODULE(outcomestash) {
    class_builder(m, "PreprocessingResultsAccess")
        .def("__init__", {"self", "cache"}, [](handle self, handle cache) { self.attr("_cache") = cache; })
        .def("set_results", {"self", "session_id", "status", arg("metadata") = none(), arg("error") = none()},
             [](handle self, handle session_id, handle status, handle metadata, handle error) {
                 dict record;
                 record["metadata"] = metadata;
                 record["status"] = status;
                 record["error"] = error;
                 self.attr("_cache").attr("put")(session_id, record);
             })
        .def("get_results", {"self", "session_id"}, get_results)
        .def("get_status", {"self", "session_id"}, [](handle self, handle session_id) -> object {
            object record = record_of(self, session_id);
            if (truthy(record)) return record["status"];
            return none();
        })
        .def("get_metadata", {"self", "session_id"}, [](handle self, handle session_id) -> object {
            object record = record_of(self, session_id);
            if (truthy(record)) return record["metadata"];
            return none();
        })
        .create_in_module();
}
