"""The dataset access of quillorandex.resources.datasets in plain Python."""
import io  # noqa: F401 - imported by the module it stands for
import logging
import os

import pandas as pd
import requests  # noqa: F401 - imported by the module it stands for

logger = logging.getLogger("bench.plain_datasets")


class DatasetAccess:
    def __init__(self, dorv):
        self._dorv = dorv

    def is_quillorandex_sourced(self, reqscope, dataset_id):
        record = self._dorv.get_dataset(reqscope, dataset_id)
        try:
            return bool(record["is_quillorandex_sourced"])
        except Exception:
            logger.exception("Failed checking if dataset is quillorandex sourced")
            raise

    def get_location(self, reqscope, dataset_id):
        record = self._dorv.get_dataset(reqscope, dataset_id)
        try:
            location = record["location"].replace("\\", "/")
            logger.info(f"Found dataset {dataset_id} at {location}")
            return location
        except Exception:
            logger.exception("Failed getting dataset location")
            raise

    def get_name(self, reqscope, dataset_id):
        record = self._dorv.get_dataset(reqscope, dataset_id)
        try:
            return record["name"]
        except Exception:
            logger.exception("Failed getting dataset name")
            raise

    def get_dataframe(self, reqscope, dataset_id, fix_paths_for=None):
        try:
            location = self.get_location(reqscope, dataset_id)
            df = pd.read_csv(location)
            logger.info(f"Loaded dataframe for dataset {dataset_id}. Head:\n{df.head()}")
            if fix_paths_for:
                directory = os.path.dirname(location)
                df[fix_paths_for] = df[fix_paths_for].applymap(lambda x: os.path.join(directory, x))
            return df
        except Exception:
            logger.exception("Failed getting dataframe")
            raise
