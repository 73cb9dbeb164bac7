// quillorandex.servedesk: the engine's facade for testing trained models and
// serving a model: starts sessions, asks their stores, signals their end.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(servedesk) {
    m.import_module("logging");

    m.set("logger", module_logger(m));

    class_builder(m, "InferenceInterface")
        .def("__init__",
             {"self", "task_executor", "message_broker", "testing_results_access", "serving_results_access",
              arg("max_serving_ttl") = none()},
             [](handle self, handle task_executor, handle message_broker, handle testing_results_access,
                handle serving_results_access, handle max_serving_ttl) {
                 self.attr("_task_executor") = task_executor;
                 self.attr("_message_broker") = message_broker;
                 self.attr("_testing_results_access") = testing_results_access;
                 self.attr("_serving_results_access") = serving_results_access;
                 self.attr("_max_serving_ttl") = max_serving_ttl;
             })
        .def("start_serving",
             {"self", "reqscope", "serving_settings", "dataset_settings_dict", "model_id", "training_session_id",
              "model_name", "ttl", arg("graph_settings") = none(), arg("logrocket_url") = str("")},
             [](handle self, handle reqscope, handle serving_settings, handle dataset_settings_dict, handle model_id,
                handle training_session_id, handle model_name, handle ttl, handle graph_settings,
                handle logrocket_url) {
                 object max_serving_ttl = self.attr("_max_serving_ttl");
                 if (!max_serving_ttl.is_none() &&
                     truthy(steal(PyObject_RichCompare(ttl.ptr(), max_serving_ttl.ptr(), Py_GT)))) {
                     raise(PyExc_ValueError, text_of(str("ttl cannot exceed {}").attr("format")(max_serving_ttl)));
                 }
                 object serving_session_id = self.attr("_serving_results_access").attr("new_id")(reqscope, model_id);
                 self.attr("_task_executor")
                     .attr("enqueue")("serving_task", reqscope, serving_settings, dataset_settings_dict, model_id,
                                      training_session_id, model_name, serving_session_id, ttl,
                                      py::arg("logrocket_url") = logrocket_url,
                                      py::arg("graph_settings") = graph_settings);
                 return serving_session_id;
             })
        .def("get_serving_status", {"self", "serving_session_id"},
             [](handle self, handle serving_session_id) {
                 return self.attr("_serving_results_access").attr("get_latest")(serving_session_id);
             })
        .def("get_serving_file", {"self", "serving_session_id"},
             [](handle self, handle serving_session_id) {
                 return self.attr("_serving_results_access").attr("get_served_zip")(serving_session_id);
             })
        .def("stop_serving", {"self", "serving_session_id"},
             [](handle self, handle serving_session_id) {
                 dict payload;
                 payload["serving_session_id"] = serving_session_id;
                 dict message;
                 message["event"] = "serving-stop";
                 message["payload"] = payload;
                 self.attr("_message_broker").attr("publish")(message);
             })
        .def("start_testing", {"self", "reqscope", "models_info", "tests", arg("logrocket_url") = str("")},
             [](handle self, handle reqscope, handle models_info, handle tests, handle logrocket_url) {
                 object testing_session_id = self.attr("_testing_results_access").attr("new_id")();
                 self.attr("_task_executor")
                     .attr("enqueue")("testing_task", reqscope, testing_session_id, models_info, tests,
                                      py::arg("logrocket_url") = logrocket_url);
                 return testing_session_id;
             })
        .def("get_testing_status", {"self", "testing_session_id"},
             [](handle self, handle testing_session_id) -> object {
                 object results_dict = self.attr("_testing_results_access").attr("get_latest")(testing_session_id);
                 if (truthy(results_dict)) {
                     object status = results_dict.attr("get")("status", dict());
                     status["error"] = results_dict.attr("get")("error");
                     return status;
                 }
                 return dict();
             })
        .def("get_testing_results", {"self", "testing_session_id"},
             [](handle self, handle testing_session_id) -> object {
                 object results_dict = self.attr("_testing_results_access").attr("get_latest")(testing_session_id);
                 if (truthy(results_dict)) return results_dict["results"];
                 return dict();
             })
        .create_in_module();
}
