"""The preprocessing session runner of quillorandex.refinedesk in plain Python."""
import logging

from quillorandex import utils
from quillorandex.data.base import DataLoader
from quillorandex.data.resolvers import DataFrameResolver
from quillorandex.data.settings import DatasetSettings
from quillorandex.utils import KernelError

logger = logging.getLogger("bench.plain_refinedesk")


class PreprocessingSessionInterface:
    def __init__(self, dataset_access, results_access):
        self._dataset_access = dataset_access
        self._results_access = results_access

    def run(self, reqscope, dataset_settings_dict, preprocessing_session_id, logrocket_url=""):
        try:
            self._run_internal(reqscope, dataset_settings_dict, preprocessing_session_id)
        except Exception as e:
            logger.exception("Exception in preprocessing session interface!")
            error = KernelError.from_exception(e, message="Error during preprocessing!")
            self._results_access.set_results(preprocessing_session_id, "failed", error=error.to_dict())
            report_scope = reqscope.push(preprocessing_session_id=preprocessing_session_id,
                                         dataset_settings_dict=dataset_settings_dict, logrocket_url=logrocket_url)
            if report_scope.get("auth_token_raw") is not None:
                report_scope["auth_token_raw"] = "[Filtered]"
            utils.send_ex_to_sentry(e, report_scope)

    def _run_internal(self, reqscope, dataset_settings_dict, preprocessing_session_id):
        dataset_settings = DatasetSettings.from_dict(dataset_settings_dict)
        self._results_access.set_results(preprocessing_session_id, "Initializing preprocessing...")
        df = self._dataset_access.get_dataframe(reqscope, dataset_settings.dataset_id,
                                                fix_paths_for=dataset_settings.file_based_features)
        df = DataFrameResolver.resolve_dataframe(df, dataset_settings_dict)
        if df is None:
            raise ValueError("Invalid dataframe!")

        def on_status_updated(status, feature_name, total_steps, steps_completed, index=None, size=None):
            if index is not None and size:
                text = (f"Step {steps_completed}/{total_steps} for feature '{feature_name}': "
                        f"building {status} pipeline' [{index} / {size} samples processed]")
            else:
                text = f"Step {steps_completed}/{total_steps} for feature '{feature_name}': building {status} pipeline"
            self._results_access.set_results(preprocessing_session_id, text, metadata=None)

        metadata = DataLoader.compute_metadata(df, dataset_settings,
                                               num_repeats=dataset_settings.num_recommended_repeats,
                                               on_status_updated=on_status_updated)
        self._results_access.set_results(preprocessing_session_id, "complete", metadata=metadata)
