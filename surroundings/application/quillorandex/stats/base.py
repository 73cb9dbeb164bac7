"""Statistics of training and previews (stand-in)."""
from abc import ABC, abstractmethod


class TrainingStats(ABC):
    @abstractmethod
    def get_data_objects(self, view):
        """Chart data objects of one view, by name."""


class PreviewStats(ABC):
    @abstractmethod
    def get_data_objects(self):
        """Chart data objects of a preview."""
