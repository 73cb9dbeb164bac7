// quillorandex.framedesk: the engine's facade for datasets: datatype
// inference, and the start and status of preprocessing sessions.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

void init(handle self, handle task_executor, handle event_tracker, handle results_access, handle dataset_access) {
    set_attr(self, "_task_executor"_n, task_executor);
    set_attr(self, "_event_tracker"_n, event_tracker);
    set_attr(self, "_results_access"_n, results_access);
    set_attr(self, "_dataset_access"_n, dataset_access);
}

// Queues the preprocessing task and returns the session id, which is the key
// get_preprocessing_status later looks results up by.
object start_preprocessing(handle self, handle reqscope, handle settings_dict, handle logrocket_url) {
    // The settings are parsed here only to compute the id. Settings that fail to parse raise
    // before anything is queued.
    object dataset_settings = call_method(global("DatasetSettings"_n), "from_dict"_n, settings_dict);
    object preprocessing_session_id = call_method(dataset_settings, "compute_hash"_n);
    // The raw mapping goes to the task, which builds its own settings.
    call_method(attr(self, "_task_executor"_n), "enqueue"_n, "preprocessing_task"_n, reqscope, settings_dict,
                preprocessing_session_id, "logrocket_url"_kw = logrocket_url);
    return preprocessing_session_id;
}

// Returns (status, is_present, is_complete, error). Results with only a status of "running" give
// ("running", true, false, None); no results give ("Waiting for data...", false, false, None).
object get_preprocessing_status(handle self, handle preprocessing_session_id) {
    object results = call_method(attr(self, "_results_access"_n), "get_results"_n, preprocessing_session_id);
    // Empty results count the same as None: neither status nor error is then looked up.
    const bool has_results = truthy(results);
    object status = has_results ? get_or_none(results, "status"_n) : object(none());
    // Taken before the placeholder text replaces a missing status below, otherwise a session
    // without a status would be reported as present.
    const bool is_present = !is_none(status);
    object is_complete = eq(status, "complete"_n);
    object error = has_results ? get_or_none(results, "error"_n) : object(none());
    if (is_none(status)) status = borrow("Waiting for data..."_n);
    return make_tuple(status, bool_(is_present), is_complete, error);
}

// Loads the dataframe, infers its datatypes, then reports the selection to tracking. The datatypes
// are returned whether or not an event is sent.
object infer_datatypes(handle self, handle reqscope, handle dataset_id) {
    object dataset_access = attr(self, "_dataset_access"_n);
    // Declared outside the try so that it outlives it. Both paths through the handler throw, so it
    // is set whenever the code below is reached.
    object datatypes;
    try {
        object df = call_method(dataset_access, "get_dataframe"_n, reqscope, dataset_id);
        object inferrer = call_method(global("TypeInferrer"_n), "with_default_settings"_n);
        datatypes = call_method(inferrer, "get_valid_and_default_datatypes_for_dataframe"_n, df);
    } catch (error& e) {
        // Only ValueError and its subclasses become a KernelError, whether loading or inference
        // raised them. Any other exception goes on to the caller unchanged.
        if (!matches(e, PyExc_ValueError)) throw;
        handling scope(e);
        raise(call_method(global("KernelError"_n), "from_exception"_n, exception_of(e),
                          "message"_kw = "Couldn't get data types because the Kernel responded with an error"_n));
    }
    // Reached only after inference has succeeded, so a failed inference sends no event. The event
    // needs both a user id and a dataset id. These calls are outside the try, so an error from one
    // of them reaches the caller as it is and the datatypes are not returned.
    if (truthy(attr(reqscope, "user_unique_id"_n)) && truthy(dataset_id)) {
        object is_qdex_sourced = call_method(dataset_access, "is_quillorandex_sourced"_n, reqscope, dataset_id);
        object path = call_method(dataset_access, "get_location"_n, reqscope, dataset_id);
        call_method(global("tracking"_n), "send_data_selected"_n, attr(self, "_event_tracker"_n), reqscope, path,
                    is_qdex_sourced, dataset_id);
    }
    return datatypes;
}

}  // namespace

QX_MODULE(framedesk) {
    m.import_module("logging");
    m.import_module("quillorandex.utils", "utils");
    // The methods above look up KernelError, DatasetSettings, TypeInferrer and tracking by these
    // module-level names when they run, so the names bound here must match the ones passed to
    // global.
    m.from_import("quillorandex.utils", "KernelError");
    m.from_import("quillorandex.data.base", "DataLoader");
    m.from_import("quillorandex.data.settings", "DatasetSettings");
    m.from_import("quillorandex.data.type_inference", "TypeInferrer");
    m.import_module("quillorandex.tracking", "tracking");

    m.set("logger", module_logger(m));

    class_builder(m, "DatasetsInterface")
        .def("__init__", {"self", "task_executor", "event_tracker", "results_access", "dataset_access"}, init)
        .def("start_preprocessing", {"self", "reqscope", "settings_dict", arg("logrocket_url") = str("")},
             start_preprocessing)
        .def("get_preprocessing_status", {"self", "preprocessing_session_id"}, get_preprocessing_status)
        .def("infer_datatypes", {"self", "reqscope", "dataset_id"}, infer_datatypes)
        .create_in_module();
}
