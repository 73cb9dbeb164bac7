"""The engine's model components in plain Python: the layer adapter and
pickle helpers (quillorandex.layers.legacy), the fully connected layer
statistics (quillorandex.layers.deeplearningfc.stats), the segmentation
template and the mask postprocessing stage."""
import pickle

import numpy as np
import tensorflow as tf

from quillorandex.automation.modelrecommender.siso_models import SISOModelBlueprint
from quillorandex.createDataObject import createDataObject
from quillorandex.data.pipelines.base import BasePipeline
from quillorandex.stats.base import TrainingStats
from quillorandex.stats.utils import create_data_object_for_list_of_1D_arrays


def _has(obj, name):
    try:
        getattr(obj, name)
        return True
    except Exception:
        return False


class Tf2xLayer:
    def __init__(self, keras_class):
        self._keras_class = keras_class
        self._keras_layer = None
        self._outputs = {"output": None}

    @property
    def keras_layer(self):
        if self._keras_layer is None:
            self._keras_layer = self._keras_class()
        return self._keras_layer

    def __call__(self, *args, **kwargs):
        self._outputs = self.keras_layer(*args, **kwargs)
        return self._outputs

    def get_sample(self):
        sample = self._outputs.copy()
        if "preview" not in sample:
            raise RuntimeError("Could not fetch 'preview' variable from Keras layer.")
        sample["output"] = sample["preview"]
        return sample

    @property
    def variables(self):
        return self.keras_layer.get_config()

    @property
    def trainable_variables(self):
        return {**self.weights, **self.biases}

    def _trainable(self, attr, key):
        layer = self.keras_layer
        if _has(layer, attr) and _has(getattr(layer, attr), "trainable"):
            return {key: getattr(layer, attr)} if getattr(layer, attr).trainable else {}
        if _has(layer, "conv") and _has(layer.conv, attr) and _has(getattr(layer.conv, attr), "trainable"):
            return {key: getattr(layer.conv, attr)} if getattr(layer.conv, attr).trainable else {}
        return {}

    @property
    def weights(self):
        return self._trainable("kernel", "W")

    @property
    def biases(self):
        return self._trainable("bias", "b")


def can_serialize(object_):
    try:
        pickle.dumps(object_)
        return True
    except Exception:
        return False


def serialize(object_):
    return pickle.dumps(object_)


class FCOutputStats(TrainingStats):
    def __init__(self, weights, bias, outputs, gradients):
        self.outputs = outputs
        self.weights = weights
        self.bias = bias
        self.gradients = gradients

    def get_data_objects(self, view):
        data_objects = {}
        if view == "WeightsBias":
            data_objects.update(self._get_weights_and_bias())
        if view == "Output":
            data_objects.update(self._get_output())
        if view == "Gradients":
            data_objects.update(self._get_gradients())
        return data_objects

    def _get_weights_and_bias(self):
        weights = np.average(self.weights, axis=0)
        bias = self.bias
        bias_chart = createDataObject([bias], type_list=["line"])
        weights_chart = createDataObject([weights], type_list=["line"])
        return {"Weights": weights_chart, "Bias": bias_chart}

    def _get_output(self):
        return {"Output": createDataObject([self.outputs[-1]])}

    def _get_gradients(self):
        return create_data_object_for_list_of_1D_arrays(
            values=[self.gradients["Min"], self.gradients["Max"], self.gradients["Average"]],
            name_list=["Min", "Max", "Average"], object_name="Gradients")

    def __eq__(self, other):
        return (np.all(self.outputs == other.outputs) and np.all(self.weights == other.weights)
                and np.all(self.bias == other.bias))


class SegmentationModel(SISOModelBlueprint):
    def build(self, builder, input_feature_name: str, target_feature_name: str, input_feature_spec,
              target_feature_spec, data_loader=None):
        for name, value in (("input_feature_name", input_feature_name), ("target_feature_name", target_feature_name)):
            if type(value) is not str and value is not None:
                raise TypeError(f"Argument '{name}' has incorrect type")
        num_classes = data_loader.get_preprocessing_pipeline(target_feature_name).metadata["num_classes"]
        id1 = builder.add_layer("IoInput", settings={"name": input_feature_name, "feature_name": input_feature_name,
                                                     "datatype": input_feature_spec.datatype})
        id2 = builder.add_layer("UNet", settings={"n_labels": num_classes})
        id3 = builder.add_layer("IoOutput", settings={"name": target_feature_name,
                                                      "feature_name": target_feature_name,
                                                      "datatype": target_feature_spec.datatype})
        builder.add_connection(id1, "output", id2, "input")
        builder.add_connection(id2, "output", id3, "input")


class MaskPostprocessing(BasePipeline):
    def call(self, x):
        num_categories = x.shape[-1]
        x = tf.argmax(x, axis=-1)
        x = tf.expand_dims(x, axis=-1)
        return x / (num_categories - 1)
