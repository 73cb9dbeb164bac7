// quillorandex.refinedesk: runs one preprocessing session from start to end
// and keeps its progress and outcome in the preprocessing results store.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Stands in for the caller's raw access token in the context that goes out
// with an error report: the report names the key, never the token.
const char* const REDACTED_TOKEN = "[Filtered]";

object progress_text(handle status, handle feature_name, handle total_steps, handle steps_completed, handle index,
                     handle size) {
    if (!is_none(index) && truthy(size)) {
        return str("Step {}/{} for feature '{}': building {} pipeline' [{} / {} samples processed]")
            .attr("format")(steps_completed, total_steps, feature_name, status, index, size);
    }
    return str("Step {}/{} for feature '{}': building {} pipeline")
        .attr("format")(steps_completed, total_steps, feature_name, status);
}

// The progress callback of one session: every call replaces the session's
// record with the progress text.
object make_status_callback(handle self, handle preprocessing_session_id) {
    object runner = borrow(self);
    object session_id = borrow(preprocessing_session_id);
    object callback = function("on_status_updated",
                    {"status", "feature_name", "total_steps", "steps_completed", arg("index") = none(),
                     arg("size") = none()},
                    [runner, session_id](handle status, handle feature_name, handle total_steps,
                                         handle steps_completed, handle index, handle size) {
                        object text = progress_text(status, feature_name, total_steps, steps_completed, index, size);
                        runner.attr("_results_access")
                            .attr("set_results")(session_id, text, py::arg("metadata") = none());
                    });
    set_qualname(callback, "PreprocessingSessionInterface._run_internal.<locals>.on_status_updated");
    return callback;
}

}  // namespace

QX_MODULE(refinedesk) {
    handle module = m.ptr();

    m.import_module("logging");
    m.from_import("quillorandex.data.base", "DataLoader");
    m.from_import("quillorandex.data.settings", "DatasetSettings");
    m.from_import("quillorandex.data.resolvers", "DataFrameResolver");
    m.from_import("quillorandex.utils", "KernelError");
    m.import_module("quillorandex.utils", "utils");

    m.set("logger", module_logger(m));

    class_builder(m, "PreprocessingSessionInterface")
            .def("__init__", {"self", "dataset_access", "results_access"},
                 [](handle self, handle dataset_access, handle results_access) {
                     self.attr("_dataset_access") = dataset_access;
                     self.attr("_results_access") = results_access;
                 })
            .def("run",
                 {"self", "reqscope", "dataset_settings_dict", "preprocessing_session_id",
                  arg("logrocket_url") = str("")},
                 [module](handle self, handle reqscope, handle dataset_settings_dict, handle preprocessing_session_id,
                          handle logrocket_url) {
                     try {
                         self.attr("_run_internal")(reqscope, dataset_settings_dict, preprocessing_session_id);
                         return;
                     } catch (error& e) {
                         if (!matches(e, PyExc_Exception)) throw;
                         handling scope(e);
                         module.attr("logger").attr("exception")("Exception in preprocessing session interface!");
                         object failure = module.attr("KernelError")
                                              .attr("from_exception")(exception_of(e),
                                                                      py::arg("message") = "Error during preprocessing!");
                         self.attr("_results_access")
                             .attr("set_results")(preprocessing_session_id, "failed",
                                                  py::arg("error") = failure.attr("to_dict")());
                         object report_scope = reqscope.attr("push")(
                             py::arg("preprocessing_session_id") = preprocessing_session_id,
                             py::arg("dataset_settings_dict") = dataset_settings_dict,
                             py::arg("logrocket_url") = logrocket_url);
                         str token_key("auth_token_raw");
                         if (contains(report_scope, token_key) && !report_scope[token_key].is_none()) {
                             report_scope[token_key] = str(REDACTED_TOKEN);
                         }
                         module.attr("utils").attr("send_ex_to_sentry")(exception_of(e), report_scope);
                     }
                 })
            .def("_run_internal", {"self", "reqscope", "dataset_settings_dict", "preprocessing_session_id"},
                 [module](handle self, handle reqscope, handle dataset_settings_dict, handle preprocessing_session_id) {
                     object results_access = self.attr("_results_access");
                     object dataset_settings = module.attr("DatasetSettings").attr("from_dict")(dataset_settings_dict);
                     results_access.attr("set_results")(preprocessing_session_id, "Initializing preprocessing...");
                     object df = self.attr("_dataset_access")
                                     .attr("get_dataframe")(reqscope, dataset_settings.attr("dataset_id"),
                                                            py::arg("fix_paths_for") =
                                                                dataset_settings.attr("file_based_features"));
                     df = module.attr("DataFrameResolver").attr("resolve_dataframe")(df, dataset_settings_dict);
                     if (df.is_none()) raise(PyExc_ValueError, "Invalid dataframe!");
                     object on_status_updated = make_status_callback(self, preprocessing_session_id);
                     object metadata = module.attr("DataLoader")
                                           .attr("compute_metadata")(
                                               df, dataset_settings,
                                               py::arg("num_repeats") = dataset_settings.attr("num_recommended_repeats"),
                                               py::arg("on_status_updated") = on_status_updated);
                     results_access.attr("set_results")(preprocessing_session_id, "complete",
                                                        py::arg("metadata") = metadata);
                 })
            .create_in_module();
}
