// quillorandex.framedesk: the engine's facade for datasets: datatype
// inference, and the start and status of preprocessing sessions.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(framedesk) {
    handle module = m.ptr();

    m.import_module("logging");
    m.import_module("quillorandex.utils", "utils");
    m.from_import("quillorandex.utils", "KernelError");
    m.from_import("quillorandex.data.base", "DataLoader");
    m.from_import("quillorandex.data.settings", "DatasetSettings");
    m.from_import("quillorandex.data.type_inference", "TypeInferrer");
    m.import_module("quillorandex.tracking", "tracking");

    m.set("logger", module_logger(m));

    class_builder(m, "DatasetsInterface")
        .def("__init__", {"self", "task_executor", "event_tracker", "results_access", "dataset_access"},
             [](handle self, handle task_executor, handle event_tracker, handle results_access, handle dataset_access) {
                 self.attr("_task_executor") = task_executor;
                 self.attr("_event_tracker") = event_tracker;
                 self.attr("_results_access") = results_access;
                 self.attr("_dataset_access") = dataset_access;
             })
        .def("start_preprocessing", {"self", "reqscope", "settings_dict", arg("logrocket_url") = str("")},
             [module](handle self, handle reqscope, handle settings_dict, handle logrocket_url) {
                 object dataset_settings = module.attr("DatasetSettings").attr("from_dict")(settings_dict);
                 object preprocessing_session_id = dataset_settings.attr("compute_hash")();
                 // The raw mapping goes to the task, which builds its own settings.
                 self.attr("_task_executor")
                     .attr("enqueue")("preprocessing_task", reqscope, settings_dict, preprocessing_session_id,
                                      py::arg("logrocket_url") = logrocket_url);
                 return preprocessing_session_id;
             })
        .def("get_preprocessing_status", {"self", "preprocessing_session_id"},
             [](handle self, handle preprocessing_session_id) {
                 object results = self.attr("_results_access").attr("get_results")(preprocessing_session_id);
                 bool has_results = truthy(results);
                 object status = has_results ? object(results.attr("get")("status")) : object(none());
                 bool is_present = !status.is_none();
                 object is_complete = steal(PyObject_RichCompare(status.ptr(), str("complete").ptr(), Py_EQ));
                 object error = has_results ? object(results.attr("get")("error")) : object(none());
                 if (status.is_none()) status = str("Waiting for data...");
                 return py::make_tuple(status, bool_(is_present), is_complete, error);
             })
        .def("infer_datatypes", {"self", "reqscope", "dataset_id"},
             [module](handle self, handle reqscope, handle dataset_id) {
                 object dataset_access = self.attr("_dataset_access");
                 object datatypes;
                 try {
                     object df = dataset_access.attr("get_dataframe")(reqscope, dataset_id);
                     object inferrer = module.attr("TypeInferrer").attr("with_default_settings")();
                     datatypes = inferrer.attr("get_valid_and_default_datatypes_for_dataframe")(df);
                 } catch (error& e) {
                     if (!matches(e, PyExc_ValueError)) throw;
                     handling scope(e);
                     raise(module.attr("KernelError")
                               .attr("from_exception")(exception_of(e),
                                                       py::arg("message") = "Couldn't get data types because the "
                                                                            "Kernel responded with an error"));
                 }
                 if (truthy(reqscope.attr("user_unique_id")) && truthy(dataset_id)) {
                     object is_qdex_sourced = dataset_access.attr("is_quillorandex_sourced")(reqscope, dataset_id);
                     object path = dataset_access.attr("get_location")(reqscope, dataset_id);
                     module.attr("tracking").attr("send_data_selected")(self.attr("_event_tracker"), reqscope, path,
                                                                        is_qdex_sourced, dataset_id);
                 }
                 return datatypes;
             })
        .create_in_module();
}
