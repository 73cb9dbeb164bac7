"""Data loading (stand-in): the features' descriptions and the loader of a
dataset's preprocessing pipelines."""
import os


class FeatureSpec:
    def __init__(self, datatype, iotype="input", prepressing=None):
        self.datatype = datatype
        self.iotype = iotype


class _Pipeline:
    def __init__(self, metadata):
        self.metadata = metadata


class DataLoader:
    def __init__(self, df, settings, metadata=None, num_repeats=1):
        self.df = df
        self.settings = settings
        self.metadata = metadata or {}
        self.num_repeats = num_repeats

    @classmethod
    def compute_metadata(cls, df, dataset_settings, num_repeats=1, on_status_updated=None):
        columns = list(df.columns)
        metadata = {}
        total = len(columns)
        file_based = set(getattr(dataset_settings, "file_based_features", None) or [])
        for step, name in enumerate(columns):
            if on_status_updated is not None:
                on_status_updated("Building pipeline", name, total, step)
                on_status_updated("Processing samples", name, total, step, index=len(df), size=len(df))
            series = df[name]
            metadata[name] = {"num_rows": int(len(series)), "num_classes": int(series.nunique())}
            if name in file_based:
                # The cells are the files' paths: reading them proves they resolve.
                metadata[name]["total_bytes"] = int(sum(os.path.getsize(path) for path in series))
        return metadata

    def get_preprocessing_pipeline(self, target_feature_name):
        return _Pipeline(self.metadata.get(target_feature_name, {}))
