"""The engine's client of the back end (stand-in): dataset records come from
a local registry file rather than from the back end's REST interface."""
import json
import os
import threading

# The sample dataset shipped with the tree; QX_DATASET_REGISTRY names another registry.
DEFAULT_REGISTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_data", "datasets.json")


class DatasetNotFound(LookupError):
    """The back end knows no dataset under the id asked for."""


class BackendClient:
    def __init__(self, registry=None):
        self._datasets = {}
        self._lock = threading.Lock()
        if registry is None:
            registry = os.environ.get("QX_DATASET_REGISTRY", DEFAULT_REGISTRY)
        if registry:
            self.load(registry)

    def load(self, path):
        """Registers every record of a registry file: a JSON list of records,
        each with "id", "name", "location" and "is_quillorandex_sourced". A
        relative location is taken from the registry file's folder."""
        with open(path, encoding="utf-8") as f:
            records = json.load(f)
        folder = os.path.dirname(os.path.abspath(path))
        for record in records:
            record = dict(record)
            dataset_id = record.pop("id")
            location = record.get("location")
            if isinstance(location, str) and not os.path.isabs(location) and not _is_windows_absolute(location):
                record["location"] = os.path.join(folder, location)
            self.add_dataset(dataset_id, **record)

    def add_dataset(self, dataset_id, location, name=None, is_quillorandex_sourced=False, **extra):
        record = dict(extra, location=location, name=name, is_quillorandex_sourced=is_quillorandex_sourced)
        with self._lock:
            self._datasets[str(dataset_id)] = record
        return record

    def get_dataset(self, reqscope, dataset_id):
        with self._lock:
            record = self._datasets.get(str(dataset_id))
        if record is None:
            raise DatasetNotFound(f"No dataset with id {dataset_id}")
        return dict(record)


def _is_windows_absolute(location):
    return len(location) > 2 and location[1] == ":" and location[2] in "\\/"
