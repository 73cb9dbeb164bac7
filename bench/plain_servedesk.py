"""The testing and serving facade of quillorandex.servedesk in plain Python."""
import logging

logger = logging.getLogger("bench.plain_servedesk")


class InferenceInterface:
    def __init__(self, task_executor, message_broker, testing_results_access, serving_results_access,
                 max_serving_ttl=None):
        self._task_executor = task_executor
        self._message_broker = message_broker
        self._testing_results_access = testing_results_access
        self._serving_results_access = serving_results_access
        self._max_serving_ttl = max_serving_ttl

    def start_serving(self, reqscope, serving_settings, dataset_settings_dict, model_id, training_session_id,
                      model_name, ttl, graph_settings=None, logrocket_url=""):
        if self._max_serving_ttl is not None and ttl > self._max_serving_ttl:
            raise ValueError(f"ttl cannot exceed {self._max_serving_ttl}")
        serving_session_id = self._serving_results_access.new_id(reqscope, model_id)
        self._task_executor.enqueue("serving_task", reqscope, serving_settings, dataset_settings_dict, model_id,
                                    training_session_id, model_name, serving_session_id, ttl,
                                    logrocket_url=logrocket_url, graph_settings=graph_settings)
        return serving_session_id

    def get_serving_status(self, serving_session_id):
        return self._serving_results_access.get_latest(serving_session_id)

    def get_serving_file(self, serving_session_id):
        return self._serving_results_access.get_served_zip(serving_session_id)

    def stop_serving(self, serving_session_id):
        self._message_broker.publish({"event": "serving-stop", "payload": {"serving_session_id": serving_session_id}})

    def start_testing(self, reqscope, models_info, tests, logrocket_url=""):
        testing_session_id = self._testing_results_access.new_id()
        self._task_executor.enqueue("testing_task", reqscope, testing_session_id, models_info, tests,
                                    logrocket_url=logrocket_url)
        return testing_session_id

    def get_testing_status(self, testing_session_id):
        results_dict = self._testing_results_access.get_latest(testing_session_id)
        if results_dict:
            status = results_dict.get("status", {})
            status["error"] = results_dict.get("error")
            return status
        return {}

    def get_testing_results(self, testing_session_id):
        results_dict = self._testing_results_access.get_latest(testing_session_id)
        if results_dict:
            return results_dict["results"]
        return {}
