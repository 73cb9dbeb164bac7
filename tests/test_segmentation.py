import inspect

import pytest

from quillorandex.automation.modelrecommender.siso_models import SISOModelBlueprint
from quillorandex.automation.modelrecommender.siso_models import segmentation
from quillorandex.automation.modelrecommender.siso_models.segmentation import SegmentationModel
from quillorandex.data.base import DataLoader, FeatureSpec
from quillorandex.graph.builder import GraphSpecBuilder

TYPE_ERROR = "Argument '%s' has incorrect type (expected str, got %s)"


class Pipeline:
    def __init__(self, metadata):
        self.metadata = metadata


class Loader:
    """A data loader whose target pipeline holds the given metadata."""

    def __init__(self, log, metadata):
        self.log = log
        self.metadata = metadata

    def get_preprocessing_pipeline(self, *args, **kwargs):
        self.log.append(("get_preprocessing_pipeline", args, kwargs))
        return Pipeline(self.metadata)


class RecordingBuilder:
    """Records every call; layer ids are fresh objects."""

    def __init__(self, log):
        self.log = log
        self.ids = []

    def add_layer(self, *args, **kwargs):
        self.log.append(("add_layer", args, kwargs))
        self.ids.append(object())
        return self.ids[-1]

    def add_connection(self, *args, **kwargs):
        self.log.append(("add_connection", args, kwargs))
        return "ignored"


class Spec:
    def __init__(self, datatype):
        self.datatype = datatype


class FailingSpec:
    @property
    def datatype(self):
        raise LookupError("no datatype")


@pytest.fixture
def log():
    return []


def build(log, input_name="image", target_name="mask", metadata=None, input_spec=None, target_spec=None,
          **kwargs):
    builder = RecordingBuilder(log)
    loader = Loader(log, {"num_classes": 4} if metadata is None else metadata)
    result = SegmentationModel().build(builder, input_name, target_name, input_spec or Spec("image"),
                                       target_spec or Spec("mask"), data_loader=kwargs.get("data_loader", loader))
    return builder, result


def test_build_adds_the_chain_in_order(log):
    builder, result = build(log)
    assert result is None
    assert [entry[0] for entry in log] == ["get_preprocessing_pipeline"] + ["add_layer"] * 3 + ["add_connection"] * 2
    assert log[0][1:] == (("mask",), {})
    assert log[1][1:] == (("IoInput",), {"settings": {"name": "image", "feature_name": "image", "datatype": "image"}})
    assert log[2][1:] == (("UNet",), {"settings": {"n_labels": 4}})
    assert log[3][1:] == (("IoOutput",), {"settings": {"name": "mask", "feature_name": "mask", "datatype": "mask"}})
    assert list(log[1][2]["settings"]) == ["name", "feature_name", "datatype"]
    id1, id2, id3 = builder.ids
    assert log[4][1] == (id1, "output", id2, "input") and log[4][1][0] is id1 and log[4][1][2] is id2
    assert log[5][1] == (id2, "output", id3, "input") and log[5][1][0] is id2 and log[5][1][2] is id3
    assert log[4][2] == {} and log[5][2] == {}


def test_settings_are_new_for_each_call_and_classes_pass_unchanged(log):
    num_classes = object()
    build(log, metadata={"num_classes": num_classes, "other": 1})
    settings = [entry[2]["settings"] for entry in log if entry[0] == "add_layer"]
    assert len({id(s) for s in settings}) == 3
    assert settings[1] == {"n_labels": num_classes} and settings[1]["n_labels"] is num_classes


def test_build_with_the_real_builder_and_loader():
    builder = GraphSpecBuilder()
    loader = DataLoader(None, None, metadata={"mask": {"num_classes": 3}})
    SegmentationModel().build(builder, "image", "mask", FeatureSpec("image"), FeatureSpec("mask", "target"),
                              loader)
    layers = builder.layers
    assert [layer["type"] for layer in layers.values()] == ["IoInput", "UNet", "IoOutput"]
    assert list(layers.values())[1]["settings"] == {"n_labels": 3}
    ids = list(layers)
    assert builder.connections == [(ids[0], "output", ids[1], "input"), (ids[1], "output", ids[2], "input")]


class Text(str):
    pass


@pytest.mark.parametrize("input_name, target_name, message", [
    (1, "mask", TYPE_ERROR % ("input_feature_name", "int")),
    ("image", b"mask", TYPE_ERROR % ("target_feature_name", "bytes")),
    (3.5, ["mask"], TYPE_ERROR % ("input_feature_name", "float")),
    (Text("image"), "mask", TYPE_ERROR % ("input_feature_name", "Text")),
    ("image", Text("mask"), TYPE_ERROR % ("target_feature_name", "Text")),
])
def test_names_must_be_exactly_text(log, input_name, target_name, message):
    with pytest.raises(TypeError) as info:
        build(log, input_name, target_name)
    assert str(info.value) == message
    assert log == []  # nothing called before the check


def test_long_type_names_are_cut():
    name_type = type("N" * 300, (), {})
    with pytest.raises(TypeError) as info:
        SegmentationModel().build(None, name_type(), "mask", None, None)
    assert str(info.value) == TYPE_ERROR % ("input_feature_name", "N" * 200)


def test_names_of_none_pass(log):
    build(log, None, None)
    assert log[0][1] == (None,)
    assert log[1][2]["settings"]["name"] is None and log[1][2]["settings"]["feature_name"] is None
    assert log[3][2]["settings"]["name"] is None


def test_without_a_loader_nothing_is_added(log):
    builder = RecordingBuilder(log)
    with pytest.raises(AttributeError):
        SegmentationModel().build(builder, "image", "mask", Spec("image"), Spec("mask"))
    assert log == []


def test_metadata_without_classes_fails_before_adding(log):
    with pytest.raises(KeyError, match="num_classes"):
        build(log, metadata={"classes": 3})
    assert [entry[0] for entry in log] == ["get_preprocessing_pipeline"]


def test_target_datatype_failure_leaves_what_was_added(log):
    with pytest.raises(LookupError, match="no datatype"):
        build(log, target_spec=FailingSpec())
    assert [entry[1][0] for entry in log if entry[0] == "add_layer"] == ["IoInput", "UNet"]
    assert not [entry for entry in log if entry[0] == "add_connection"]


def test_builder_errors_pass(log):
    class Refusing(RecordingBuilder):
        def add_connection(self, *args, **kwargs):
            raise ValueError("cannot link")

    with pytest.raises(ValueError, match="cannot link"):
        SegmentationModel().build(Refusing(log), "image", "mask", Spec("image"), Spec("mask"),
                                  Loader(log, {"num_classes": 2}))
    assert len([entry for entry in log if entry[0] == "add_layer"]) == 3


def test_class_and_signature():
    assert SegmentationModel.__bases__ == (SISOModelBlueprint,)
    assert SegmentationModel.__doc__ is None
    assert [name for name in vars(SegmentationModel) if not name.startswith("_")] == ["build"]
    SegmentationModel()  # the abstract build is filled in
    build_fn = SegmentationModel.build
    assert build_fn.__doc__.startswith("Adds an segmentation model to the graph spec builder")
    for text in ("the entity used to construct the final graph", "name of the input feature",
                 "name of the target feature", "properties of the input feature", "properties of the target feature"):
        assert text in build_fn.__doc__
    sig = inspect.signature(build_fn)
    assert list(sig.parameters) == ["self", "builder", "input_feature_name", "target_feature_name",
                                    "input_feature_spec", "target_feature_spec", "data_loader"]
    declared = {name: p.annotation for name, p in sig.parameters.items()}
    assert declared == {"self": inspect.Parameter.empty, "builder": GraphSpecBuilder, "input_feature_name": str,
                        "target_feature_name": str, "input_feature_spec": FeatureSpec,
                        "target_feature_spec": FeatureSpec, "data_loader": DataLoader}
    assert sig.parameters["data_loader"].default is None
    assert [p for p in sig.parameters.values() if p.default is inspect.Parameter.empty][-1].name == "target_feature_spec"


def test_module_binds_its_imports():
    import numpy

    assert segmentation.np is numpy
    assert segmentation.GraphSpecBuilder is GraphSpecBuilder
    assert segmentation.FeatureSpec is FeatureSpec and segmentation.DataLoader is DataLoader
    assert segmentation.SISOModelBlueprint is SISOModelBlueprint
