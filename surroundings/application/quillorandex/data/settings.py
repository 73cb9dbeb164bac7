"""Dataset settings (stand-in)."""
import hashlib
import json


class DatasetSettings:
    def __init__(self, settings_dict):
        self._dict = dict(settings_dict)
        self.dataset_id = settings_dict.get("datasetId")
        self.feature_specs = dict(settings_dict.get("featureSpecs", {}))
        self.file_based_features = [
            name for name, spec in self.feature_specs.items() if spec.get("datatype") in ("image", "mask")
        ]
        self.num_recommended_repeats = int(settings_dict.get("numRecommendedRepeats", 1))

    @classmethod
    def from_dict(cls, settings_dict):
        if not isinstance(settings_dict, dict):
            raise TypeError("dataset settings must be a mapping")
        return cls(settings_dict)

    def to_dict(self):
        return dict(self._dict)

    def compute_hash(self):
        text = json.dumps(self._dict, sort_keys=True, default=str)
        return hashlib.sha256(text.encode("utf-8")).hexdigest()
