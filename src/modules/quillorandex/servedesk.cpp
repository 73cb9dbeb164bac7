// quillorandex.servedesk: the engine's facade for testing trained models and
// serving a model: starts sessions, asks their stores, signals their end.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// The four collaborators are kept as given. A max_serving_ttl of None, the default, means that
// start_serving applies no upper limit.
void init(handle self, handle task_executor, handle message_broker, handle testing_results_access,
          handle serving_results_access, handle max_serving_ttl) {
    set_attr(self, "_task_executor"_n, task_executor);
    set_attr(self, "_message_broker"_n, message_broker);
    set_attr(self, "_testing_results_access"_n, testing_results_access);
    set_attr(self, "_serving_results_access"_n, serving_results_access);
    set_attr(self, "_max_serving_ttl"_n, max_serving_ttl);
}

// Checks the ttl, obtains a session id, queues the task under that id and returns the id. The
// caller then passes it to the status, file and stop methods.
object start_serving(handle self, handle reqscope, handle serving_settings, handle dataset_settings_dict,
                     handle model_id, handle training_session_id, handle model_name, handle ttl,
                     handle graph_settings, handle logrocket_url) {
    object max_serving_ttl = attr(self, "_max_serving_ttl"_n);
    // The None test has to come first, because ordering a number against None raises TypeError.
    // The limit itself is allowed: with a maximum of 3600, a ttl of 3600 passes and 3601 raises
    // ValueError. Raising here means a refused request neither takes an id nor queues a task.
    if (!is_none(max_serving_ttl) && truthy(gt(ttl, max_serving_ttl))) {
        raise(PyExc_ValueError, concat({"ttl cannot exceed "_n, formatted(max_serving_ttl)}));
    }
    // The id is made before the task is queued because the task receives it as an argument.
    object serving_session_id = call_method(attr(self, "_serving_results_access"_n), "new_id"_n, reqscope, model_id);
    // The arguments up to ttl are passed by position, so their order must match what the serving
    // task expects. The last two go by keyword.
    call_method(attr(self, "_task_executor"_n), "enqueue"_n, "serving_task"_n, reqscope, serving_settings,
                dataset_settings_dict, model_id, training_session_id, model_name, serving_session_id, ttl,
                "logrocket_url"_kw = logrocket_url, "graph_settings"_kw = graph_settings);
    return serving_session_id;
}

// The store's latest record is returned unchanged, with no empty dict put in place of a missing
// one as the testing methods do.
object get_serving_status(handle self, handle serving_session_id) {
    return call_method(attr(self, "_serving_results_access"_n), "get_latest"_n, serving_session_id);
}

object get_serving_file(handle self, handle serving_session_id) {
    return call_method(attr(self, "_serving_results_access"_n), "get_served_zip"_n, serving_session_id);
}

// Stopping is a published message, not a direct call on the executor or the store: {"event":
// "serving-stop", "payload": {"serving_session_id": id}}. A return from here says nothing about
// whether the session has ended.
void stop_serving(handle self, handle serving_session_id) {
    dict payload;
    set_item(payload, "serving_session_id"_n, serving_session_id);
    dict message;
    set_item(message, "event"_n, "serving-stop"_n);
    set_item(message, "payload"_n, payload);
    call_method(attr(self, "_message_broker"_n), "publish"_n, message);
}

object start_testing(handle self, handle reqscope, handle models_info, handle tests, handle logrocket_url) {
    object testing_session_id = call_method(attr(self, "_testing_results_access"_n), "new_id"_n);
    call_method(attr(self, "_task_executor"_n), "enqueue"_n, "testing_task"_n, reqscope, testing_session_id,
                models_info, tests, "logrocket_url"_kw = logrocket_url);
    return testing_session_id;
}

// Folds the record's error into its status, so the caller gets one dict. A record {"status":
// {"step": 2}, "error": "x"} gives {"step": 2, "error": "x"}.
object get_testing_status(handle self, handle testing_session_id) {
    object results_dict = call_method(attr(self, "_testing_results_access"_n), "get_latest"_n, testing_session_id);
    if (truthy(results_dict)) {
        object status = call_method(results_dict, "get"_n, "status"_n, dict());
        // The key is written even when there is no error, with None as its value. It goes into the
        // status object obtained from the record, not into a copy.
        set_item(status, "error"_n, call_method(results_dict, "get"_n, "error"_n));
        return status;
    }
    return dict();
}

object get_testing_results(handle self, handle testing_session_id) {
    object results_dict = call_method(attr(self, "_testing_results_access"_n), "get_latest"_n, testing_session_id);
    // Unlike the status lookup, this one has no default: a non-empty plain dict without "results"
    // raises KeyError. An empty or missing record gives an empty dict.
    if (truthy(results_dict)) return item(results_dict, "results"_n);
    return dict();
}

}  // namespace

QX_MODULE(servedesk) {
    m.import_module("logging");

    m.set("logger", module_logger(m));

    class_builder(m, "InferenceInterface")
        .def("__init__",
             {"self", "task_executor", "message_broker", "testing_results_access", "serving_results_access",
              arg("max_serving_ttl") = none()},
             init)
        .def("start_serving",
             {"self", "reqscope", "serving_settings", "dataset_settings_dict", "model_id", "training_session_id",
              "model_name", "ttl", arg("graph_settings") = none(), arg("logrocket_url") = str("")},
             start_serving)
        .def("get_serving_status", {"self", "serving_session_id"}, get_serving_status)
        .def("get_serving_file", {"self", "serving_session_id"}, get_serving_file)
        .def("stop_serving", {"self", "serving_session_id"}, stop_serving)
        .def("start_testing", {"self", "reqscope", "models_info", "tests", arg("logrocket_url") = str("")},
             start_testing)
        .def("get_testing_status", {"self", "testing_session_id"}, get_testing_status)
        .def("get_testing_results", {"self", "testing_session_id"}, get_testing_results)
        .create_in_module();
}
