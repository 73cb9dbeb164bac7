"""The machine-learning runtime support of quillorandex.resources.hubtune in plain Python."""
import logging
import os

from quillorandex import utils

logger = logging.getLogger("bench.plain_hubtune")


class TensorflowSupportAccess:
    def __init__(self, dorv, enable_tf_gpu_memory_growth=False):
        self._dorv = dorv
        self._enable_tf_gpu_memory_growth = enable_tf_gpu_memory_growth

    @property
    def enable_tf_gpu_memory_growth(self):
        return self._enable_tf_gpu_memory_growth

    def get_tfhub_cache_directory(self, reqscope):
        try:
            return self._dorv.get_tf_hub_cache_dir(reqscope)
        except Exception:
            logger.exception("Failed to get the tfhub cache directory from the backend.")
            return None

    def set_tf_dependencies(self, reqscope):
        self.set_tfhub_env_var(reqscope)
        self._maybe_allow_memory_growth_on_gpus()

    def set_tfhub_env_var(self, reqscope):
        try:
            os.environ["TFHUB_CACHE_DIR"] = self.get_tfhub_cache_directory(reqscope)["tf_hub_cache_dir"]
        except KeyError:
            logger.exception("Failed to set the tfhub environment variable.")

    def _maybe_allow_memory_growth_on_gpus(self):
        if self._enable_tf_gpu_memory_growth:
            try:
                utils.allow_memory_growth_on_gpus()
            except RuntimeError:
                logger.info("Memory growth already enabled.")
