"""Model templates with one input and one target feature (stand-in)."""
from abc import ABC, abstractmethod


class SISOModelBlueprint(ABC):
    """A template that adds a model's layers and connections to a graph builder."""

    @abstractmethod
    def build(self, builder, input_feature_name, target_feature_name, input_feature_spec, target_feature_spec,
              data_loader=None):
        raise NotImplementedError
