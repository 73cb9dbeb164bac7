import numpy as np
import pytest

from quillorandex.layers.deeplearningfc import stats
from quillorandex.layers.deeplearningfc.stats import FCOutputStats
from quillorandex.stats.base import TrainingStats


@pytest.fixture
def values():
    return {
        "weights": np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 9.0]]),
        "bias": np.array([0.5, -0.5]),
        "outputs": np.array([[0.0, 0.0], [1.0, 2.0], [7.0, 8.0]]),
        "gradients": {"Min": np.array([-1.0, -2.0]), "Max": np.array([1.0, 2.0]), "Average": np.array([0.0, 0.1])},
    }


@pytest.fixture
def calls(monkeypatch):
    """Records the calls of the two chart functions, in order."""
    log = []

    def create_data_object(*args, **kwargs):
        log.append(("createDataObject", args, kwargs))
        return ("chart", len(log))

    def for_1d_arrays(*args, **kwargs):
        log.append(("create_data_object_for_list_of_1D_arrays", args, kwargs))
        return {"Gradients": "g-chart", "extra": "e"}

    monkeypatch.setattr(stats, "createDataObject", create_data_object)
    monkeypatch.setattr(stats, "create_data_object_for_list_of_1D_arrays", for_1d_arrays)
    return log


def test_constructor_keeps_the_four_values(values):
    s = FCOutputStats(values["weights"], values["bias"], values["outputs"], values["gradients"])
    assert list(vars(s)) == ["outputs", "weights", "bias", "gradients"]
    assert s.weights is values["weights"] and s.gradients is values["gradients"]
    assert isinstance(s, TrainingStats)
    assert FCOutputStats.__bases__ == (TrainingStats,)
    assert FCOutputStats.__doc__ is None


def test_weights_and_bias_view(values, calls):
    result = FCOutputStats(**values).get_data_objects("WeightsBias")
    assert list(result) == ["Weights", "Bias"]
    (bias_name, bias_args, bias_kwargs), (weights_name, weights_args, weights_kwargs) = calls
    # The bias chart is made first.
    assert result == {"Weights": ("chart", 2), "Bias": ("chart", 1)}
    assert bias_kwargs == {"type_list": ["line"]} and weights_kwargs == {"type_list": ["line"]}
    assert len(bias_args) == 1 and len(bias_args[0]) == 1 and bias_args[0][0] is values["bias"]
    np.testing.assert_array_equal(weights_args[0][0], [3.0, 5.0])  # column means


def test_output_view_charts_the_last_output_without_types(values, calls):
    assert FCOutputStats(**values).get_data_objects("Output") == {"Output": ("chart", 1)}
    [(name, args, kwargs)] = calls
    assert name == "createDataObject" and kwargs == {}
    assert isinstance(args[0], list) and len(args[0]) == 1
    np.testing.assert_array_equal(args[0][0], [7.0, 8.0])


def test_gradients_view_returns_the_helpers_entries(values, calls):
    assert FCOutputStats(**values).get_data_objects("Gradients") == {"Gradients": "g-chart", "extra": "e"}
    [(name, args, kwargs)] = calls
    assert name == "create_data_object_for_list_of_1D_arrays" and args == ()
    assert list(kwargs) == ["values", "name_list", "object_name"]
    g = values["gradients"]
    assert [v is e for v, e in zip(kwargs["values"], (g["Min"], g["Max"], g["Average"]))] == [True] * 3
    assert kwargs["name_list"] == ["Min", "Max", "Average"] and kwargs["object_name"] == "Gradients"


@pytest.mark.parametrize("view", ["weightsbias", "output", "GRADIENTS", "", None, 3, "Weights"])
def test_other_views_are_empty_and_call_nothing(values, calls, view):
    assert FCOutputStats(**values).get_data_objects(view) == {}
    assert calls == []


def test_views_through_the_real_chart_helpers(values):
    s = FCOutputStats(**values)
    charts = s.get_data_objects("WeightsBias")
    assert charts["Weights"]["series"][0]["data"] == [3.0, 5.0]
    assert charts["Bias"]["series"][0]["data"] == [0.5, -0.5]
    assert s.get_data_objects("Output")["Output"]["series"][0]["data"] == [7.0, 8.0]
    assert set(s.get_data_objects("Gradients")) == {"Gradients"}


def test_view_name_is_compared_by_equality(values, calls):
    class Name:
        def __eq__(self, other):
            return other == "Output"

    assert list(FCOutputStats(**values).get_data_objects(Name())) == ["Output"]


@pytest.mark.parametrize("change, view, error, text", [
    ({"gradients": {"Max": [1], "Average": [1]}}, "Gradients", KeyError, "'Min'"),
    ({"gradients": {"Min": [1], "Max": [1]}}, "Gradients", KeyError, "'Average'"),
    ({"outputs": []}, "Output", IndexError, ""),
    ({"weights": None}, "WeightsBias", np.AxisError, "axis 0"),
])
def test_errors_pass_to_the_caller(values, change, view, error, text):
    values.update(change)
    with pytest.raises(error, match=text):
        FCOutputStats(**values).get_data_objects(view)


def test_gradients_helper_must_answer_a_mapping(values, monkeypatch):
    monkeypatch.setattr(stats, "create_data_object_for_list_of_1D_arrays", lambda **kwargs: 5)
    with pytest.raises(TypeError):
        FCOutputStats(**values).get_data_objects("Gradients")


class TestEquality:
    def test_gradients_are_ignored(self, values):
        other = dict(values, gradients={"Min": [9], "Max": [9], "Average": [9]})
        assert FCOutputStats(**values) == FCOutputStats(**other)

    @pytest.mark.parametrize("field", ["outputs", "weights", "bias"])
    def test_one_differing_element_is_enough(self, values, field):
        other = dict(values)
        other[field] = np.array(values[field], dtype=float).copy()
        other[field].flat[-1] += 1
        answer = FCOutputStats(**values) == FCOutputStats(**other)
        assert not answer
        assert FCOutputStats(**values) != FCOutputStats(**other)

    def test_attributes_are_read_only_as_far_as_needed(self, values):
        class OutputsOnly:
            def __init__(self, outputs):
                self.outputs = outputs

        with pytest.raises(AttributeError):
            FCOutputStats(**values) == OutputsOnly(values["outputs"].copy())  # equal: weights are read next
        assert not (FCOutputStats(**values) == OutputsOnly(values["outputs"] + 1))
        with pytest.raises(AttributeError):
            FCOutputStats(**values) == object()

    def test_no_hash(self, values):
        s = FCOutputStats(**values)
        assert FCOutputStats.__hash__ is None
        with pytest.raises(TypeError):
            {s}
        with pytest.raises(TypeError):
            {s: 1}


def test_module_binds_its_imports():
    import quillorandex.createDataObject as cdo
    import quillorandex.stats.base as base
    import quillorandex.stats.utils as utils

    assert stats.np is np
    assert stats.createDataObject is cdo.createDataObject
    assert stats.PreviewStats is base.PreviewStats and stats.TrainingStats is base.TrainingStats
    assert stats.create_data_object_for_list_of_1D_arrays is utils.create_data_object_for_list_of_1D_arrays
