// quillorandex.refinedesk: runs one preprocessing session from start to end
// and keeps its progress and outcome in the preprocessing results store.
//
// One step differs from a literal reading of the session's steps on purpose
// (bench/plain_refinedesk.py does it too): the caller context sent
// with an error report carries "[Filtered]" in place of the caller's raw
// access token, so that the token never reaches the reporting service.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Made as the f-strings of bench/plain_refinedesk.py make them (format() of
// each value, then one join): measured by bench/bench_engine.py's refinedesk
// run.
object progress_text(handle status, handle feature_name, handle total_steps, handle steps_completed, handle index,
                     handle size) {
    if (!is_none(index) && truthy(size)) {
        return concat({"Step "_n, formatted(steps_completed), "/"_n, formatted(total_steps), " for feature '"_n,
                       formatted(feature_name), "': building "_n, formatted(status), " pipeline' ["_n,
                       formatted(index), " / "_n, formatted(size), " samples processed]"_n});
    }
    return concat({"Step "_n, formatted(steps_completed), "/"_n, formatted(total_steps), " for feature '"_n,
                   formatted(feature_name), "': building "_n, formatted(status), " pipeline"_n});
}

// The progress callback of one session: every call replaces the session's
// record with the progress text.
object make_on_status_updated(handle self, handle preprocessing_session_id) {
    object runner = borrow(self);
    object session_id = borrow(preprocessing_session_id);
    object on_status_updated = closure(
        "on_status_updated",
        {"status", "feature_name", "total_steps", "steps_completed", arg("index") = none(), arg("size") = none()},
        [runner = held(runner), session_id = held(session_id)](handle status, handle feature_name, handle total_steps, handle steps_completed,
                             handle index, handle size) {
            object text = progress_text(status, feature_name, total_steps, steps_completed, index, size);
            call_method(attr(runner, "_results_access"_n), "set_results"_n, session_id, text, "metadata"_kw = none());
        });
    return on_status_updated;
}

void init(handle self, handle dataset_access, handle results_access) {
    set_attr(self, "_dataset_access"_n, dataset_access);
    set_attr(self, "_results_access"_n, results_access);
}

void run(handle self, handle reqscope, handle dataset_settings_dict, handle preprocessing_session_id,
         handle logrocket_url) {
    try {
        call_method(self, "_run_internal"_n, reqscope, dataset_settings_dict, preprocessing_session_id);
    } catch (error& e) {
        if (!matches(e, PyExc_Exception)) throw;
        handling scope(e);
        call_method(global("logger"_n), "exception"_n, "Exception in preprocessing session interface!"_n);
        object failure = call_method(global("KernelError"_n), "from_exception"_n, exception_of(e),
                                     "message"_kw = "Error during preprocessing!"_n);
        call_method(attr(self, "_results_access"_n), "set_results"_n, preprocessing_session_id, "failed"_n,
                    "error"_kw = call_method(failure, "to_dict"_n));
        object report_scope =
            call_method(reqscope, "push"_n, "preprocessing_session_id"_kw = preprocessing_session_id,
                        "dataset_settings_dict"_kw = dataset_settings_dict, "logrocket_url"_kw = logrocket_url);
        // "[Filtered]" stands in for the caller's raw access token: the report
        // names the key, never the token.
        if (contains(report_scope, "auth_token_raw"_n) && !is_none(item(report_scope, "auth_token_raw"_n))) {
            set_item(report_scope, "auth_token_raw"_n, "[Filtered]"_n);
        }
        call_method(global("utils"_n), "send_ex_to_sentry"_n, exception_of(e), report_scope);
    }
}

void run_internal(handle self, handle reqscope, handle dataset_settings_dict, handle preprocessing_session_id) {
    object dataset_settings = call_method(global("DatasetSettings"_n), "from_dict"_n, dataset_settings_dict);
    call_method(attr(self, "_results_access"_n), "set_results"_n, preprocessing_session_id,
                "Initializing preprocessing..."_n);
    object df = call_method(attr(self, "_dataset_access"_n), "get_dataframe"_n, reqscope,
                            attr(dataset_settings, "dataset_id"_n),
                            "fix_paths_for"_kw = attr(dataset_settings, "file_based_features"_n));
    df = call_method(global("DataFrameResolver"_n), "resolve_dataframe"_n, df, dataset_settings_dict);
    if (is_none(df)) raise(PyExc_ValueError, "Invalid dataframe!");
    object on_status_updated = make_on_status_updated(self, preprocessing_session_id);
    object metadata = call_method(global("DataLoader"_n), "compute_metadata"_n, df, dataset_settings,
                                  "num_repeats"_kw = attr(dataset_settings, "num_recommended_repeats"_n),
                                  "on_status_updated"_kw = on_status_updated);
    call_method(attr(self, "_results_access"_n), "set_results"_n, preprocessing_session_id, "complete"_n,
                "metadata"_kw = metadata);
}

}  // namespace

QX_MODULE(refinedesk) {
    m.import_module("logging");
    m.from_import("quillorandex.data.base", "DataLoader");
    m.from_import("quillorandex.data.settings", "DatasetSettings");
    m.from_import("quillorandex.data.resolvers", "DataFrameResolver");
    m.from_import("quillorandex.utils", "KernelError");
    m.import_module("quillorandex.utils", "utils");

    m.set("logger", module_logger(m));

    class_builder(m, "PreprocessingSessionInterface")
        .def("__init__", {"self", "dataset_access", "results_access"}, init)
        .def("run",
             {"self", "reqscope", "dataset_settings_dict", "preprocessing_session_id", arg("logrocket_url") = str("")},
             run)
        .def("_run_internal", {"self", "reqscope", "dataset_settings_dict", "preprocessing_session_id"}, run_internal)
        .create_in_module();
}
