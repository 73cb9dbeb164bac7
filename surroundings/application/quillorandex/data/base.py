"""Data loading (stand-in): the features' descriptions and the loader of a
dataset's preprocessing pipelines."""
import os

from quillorandex.data.type_inference import TypeInferrer


class FeatureSpec:
    def __init__(self, datatype, iotype="input", prepressing=None):
        self.datatype = datatype
        self.iotype = iotype


class _Pipeline:
    def __init__(self, metadata):
        self.metadata = metadata


def _inferred_datatype(frame, name):
    return TypeInferrer.with_default_settings().get_valid_and_default_datatypes_for_dataframe(frame)[name]["default"]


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
        specs = getattr(dataset_settings, "feature_specs", None) or {}
        for step, name in enumerate(columns):
            if on_status_updated is not None:
                # The status names the kind of pipeline being built: the
                # feature's datatype, as set or as inferred from the column.
                datatype = (specs.get(name) or {}).get("datatype") or _inferred_datatype(df[[name]], name)
                on_status_updated(datatype, name, total, step)
                on_status_updated(datatype, name, total, step, index=len(df), size=len(df))
            series = df[name]
            metadata[name] = {"num_rows": int(len(series)), "num_classes": int(series.nunique())}
            if name in file_based:
                # The cells are the files' paths: reading them proves they resolve.
                metadata[name]["total_bytes"] = int(sum(os.path.getsize(path) for path in series))
        return metadata

    def get_preprocessing_pipeline(self, target_feature_name):
        return _Pipeline(self.metadata.get(target_feature_name, {}))
