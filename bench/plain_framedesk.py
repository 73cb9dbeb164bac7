"""The datasets facade of quillorandex.framedesk in plain Python."""
import logging

from quillorandex import tracking
from quillorandex.data.settings import DatasetSettings
from quillorandex.data.type_inference import TypeInferrer
from quillorandex.utils import KernelError

logger = logging.getLogger("bench.plain_framedesk")


class DatasetsInterface:
    def __init__(self, task_executor, event_tracker, results_access, dataset_access):
        self._task_executor = task_executor
        self._event_tracker = event_tracker
        self._results_access = results_access
        self._dataset_access = dataset_access

    def start_preprocessing(self, reqscope, settings_dict, logrocket_url=""):
        dataset_settings = DatasetSettings.from_dict(settings_dict)
        preprocessing_session_id = dataset_settings.compute_hash()
        self._task_executor.enqueue("preprocessing_task", reqscope, settings_dict, preprocessing_session_id,
                                    logrocket_url=logrocket_url)
        return preprocessing_session_id

    def get_preprocessing_status(self, preprocessing_session_id):
        results = self._results_access.get_results(preprocessing_session_id)
        status = results.get("status") if results else None
        error = results.get("error") if results else None
        is_present = status is not None
        is_complete = status == "complete"
        if status is None:
            status = "Waiting for data..."
        return status, is_present, is_complete, error

    def infer_datatypes(self, reqscope, dataset_id):
        try:
            df = self._dataset_access.get_dataframe(reqscope, dataset_id)
            datatypes = TypeInferrer.with_default_settings().get_valid_and_default_datatypes_for_dataframe(df)
        except ValueError as e:
            raise KernelError.from_exception(
                e, message="Couldn't get data types because the Kernel responded with an error")
        if reqscope.user_unique_id and dataset_id:
            is_qdex_sourced = self._dataset_access.is_quillorandex_sourced(reqscope, dataset_id)
            path = self._dataset_access.get_location(reqscope, dataset_id)
            tracking.send_data_selected(self._event_tracker, reqscope, path, is_qdex_sourced, dataset_id)
        return datatypes
