import numpy as np
import pytest

from quillorandex.data.pipelines.base import BasePipeline
from quillorandex.data.pipelines.image import postprocessing
from quillorandex.data.pipelines.image.postprocessing import MaskPostprocessing

import tensorflow as tf  # noqa: E402  (found once the engine package has set up its platform layers)


def one_hot_scores(indices, num_classes):
    """Scores whose winner at each position is the given class."""
    indices = np.asarray(indices)
    scores = np.random.default_rng(0).random(indices.shape + (num_classes,)) * 0.5
    np.put_along_axis(scores, indices[..., None], 1.0, axis=-1)
    return scores


@pytest.mark.parametrize("as_tensor", [False, True], ids=["numpy", "tensor"])
def test_mask_shape_values_and_type(as_tensor):
    indices = np.random.default_rng(1).integers(0, 3, size=(2, 4, 4))
    scores = one_hot_scores(indices, 3)
    mask = MaskPostprocessing().call(tf.constant(scores) if as_tensor else scores)
    assert tuple(mask.shape) == (2, 4, 4, 1)
    assert mask.dtype == np.float64
    values = np.asarray(mask)
    assert set(np.unique(values)) <= {0.0, 0.5, 1.0}
    np.testing.assert_array_equal(values[..., 0], indices / 2)


@pytest.mark.parametrize("winner, num_classes, expected", [
    (0, 5, 0.0), (2, 5, 0.5), (4, 5, 1.0), (1, 4, 1 / 3), (2, 4, 2 / 3), (1, 2, 1.0),
])
def test_class_index_is_scaled_by_true_division(winner, num_classes, expected):
    mask = MaskPostprocessing().call(x=one_hot_scores([[winner]], num_classes))
    assert tuple(mask.shape) == (1, 1, 1)
    assert np.asarray(mask)[0, 0, 0] == pytest.approx(expected)


def test_stage_runs_through_its_pipeline():
    stage = MaskPostprocessing()
    assert isinstance(stage, BasePipeline)
    assert MaskPostprocessing.__bases__ == (BasePipeline,)
    assert np.asarray(stage(one_hot_scores([1, 0], 2)))[:, 0].tolist() == [1.0, 0.0]


class UnsizedClasses:
    """Scores whose class dimension is not fixed yet."""

    shape = (2, None)

    def __array__(self, dtype=None):
        return np.zeros((2, 3))


@pytest.mark.parametrize("value, error", [(UnsizedClasses(), TypeError), ([[0.1, 0.9]], AttributeError)],
                         ids=["unsized-classes", "no-shape"])
def test_errors_pass_to_the_caller(value, error):
    with pytest.raises(error):
        MaskPostprocessing().call(value)


def test_operations_are_called_by_name(monkeypatch):
    calls = []

    class Recorder:
        def argmax(self, *args, **kwargs):
            calls.append(("argmax", len(args), kwargs))
            return tf.argmax(*args, **kwargs)

        def expand_dims(self, *args, **kwargs):
            calls.append(("expand_dims", len(args), kwargs))
            return tf.expand_dims(*args, **kwargs)

    monkeypatch.setattr(postprocessing, "tf", Recorder())
    MaskPostprocessing().call(one_hot_scores([0, 1], 2))
    assert calls == [("argmax", 1, {"axis": -1}), ("expand_dims", 1, {"axis": -1})]


def test_module_binds_its_imports():
    import matplotlib.pyplot

    assert postprocessing.tf is tf
    assert postprocessing.np is np
    assert postprocessing.plt is matplotlib.pyplot
    assert postprocessing.BasePipeline is BasePipeline
