import pickle

import pytest

from quillorandex.layers import legacy
from quillorandex.layers.legacy import Tf2xLayer, can_serialize, serialize

NO_PREVIEW = (
    "Could not fetch 'preview' variable from Keras layer. This variable must be declared as an output in order "
    "for the previews to work properly."
)


# Small Keras-like layers: variables with a trainable flag, an optional
# nested conv layer, a configuration and a call that returns named outputs.
class Variable:
    def __init__(self, name, trainable=True):
        self.name = name
        self.trainable = trainable

    def __repr__(self):
        return "Variable(%r, trainable=%r)" % (self.name, self.trainable)


class Layer:
    def __init__(self, kernel=None, bias=None, conv=None, has_kernel=True, has_bias=True):
        if has_kernel:
            self.kernel = kernel
        if has_bias:
            self.bias = bias
        if conv is not None:
            self.conv = conv
        self.calls = []

    def get_config(self):
        return {"name": "dense", "units": 3}

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return {"output": ("out",) + args, "preview": ("preview",) + args}


class Raising:
    """A flag whose truth test fails."""

    def __bool__(self):
        raise ValueError("no truth here")


class CountingClass:
    """A layer class that counts how it is called."""

    def __init__(self, make=Layer, fail_first=0):
        self.calls = []
        self.make = make
        self.fail_first = fail_first

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if len(self.calls) <= self.fail_first:
            raise OSError("build failed")
        return self.make()


def adapter_for(layer):
    return Tf2xLayer(lambda: layer)


class TestBuild:
    def test_new_adapter_is_unbuilt(self):
        cls = CountingClass()
        adapter = Tf2xLayer(keras_class=cls)
        assert adapter._keras_class is cls
        assert adapter._keras_layer is None
        assert adapter._outputs == {"output": None}
        assert cls.calls == []

    @pytest.mark.parametrize("first_use", [
        lambda a: a.keras_layer,
        lambda a: a(1),
        lambda a: a.variables,
        lambda a: a.weights,
        lambda a: a.biases,
        lambda a: a.trainable_variables,
    ], ids=["keras_layer", "call", "variables", "weights", "biases", "trainable_variables"])
    def test_first_use_builds_once_without_arguments(self, first_use):
        cls = CountingClass()
        adapter = Tf2xLayer(cls)
        first_use(adapter)
        layer = adapter.keras_layer
        assert adapter.keras_layer is layer
        adapter(2)
        assert cls.calls == [((), {})]

    def test_failed_build_is_tried_again(self):
        cls = CountingClass(fail_first=1)
        adapter = Tf2xLayer(cls)
        with pytest.raises(OSError, match="build failed"):
            adapter.keras_layer
        assert adapter._keras_layer is None
        layer = adapter.keras_layer
        assert isinstance(layer, Layer)
        assert len(cls.calls) == 2

    def test_properties_have_no_setter(self):
        adapter = Tf2xLayer(CountingClass())
        for name in ("keras_layer", "variables", "trainable_variables", "weights", "biases"):
            with pytest.raises(AttributeError):
                setattr(adapter, name, 1)


class TestCall:
    def test_forwards_arguments_and_keeps_outputs(self):
        layer = Layer()
        adapter = adapter_for(layer)
        result = adapter(1, 2, training=True)
        assert layer.calls == [((1, 2), {"training": True})]
        assert result == {"output": ("out", 1, 2), "preview": ("preview", 1, 2)}
        assert adapter._outputs is result

    def test_failed_call_keeps_previous_outputs(self):
        class Failing(Layer):
            def __call__(self, *args, **kwargs):
                if args == ("bad",):
                    raise ValueError("bad input")
                return super().__call__(*args, **kwargs)

        adapter = adapter_for(Failing())
        before = adapter("good")
        with pytest.raises(ValueError, match="bad input"):
            adapter("bad")
        assert adapter._outputs is before


class TestSample:
    def test_new_adapter_has_no_preview(self):
        with pytest.raises(RuntimeError) as info:
            Tf2xLayer(CountingClass()).get_sample()
        assert str(info.value) == NO_PREVIEW

    def test_outputs_without_preview_are_refused(self):
        adapter = Tf2xLayer(lambda: (lambda: {"output": 1, "other": 2}))
        adapter()
        with pytest.raises(RuntimeError) as info:
            adapter.get_sample()
        assert str(info.value) == NO_PREVIEW

    def test_sample_shows_preview_and_leaves_outputs_alone(self):
        a, p = object(), object()
        adapter = Tf2xLayer(lambda: (lambda: {"output": a, "preview": p, "extra": 3}))
        stored = adapter()
        sample = adapter.get_sample()
        assert sample == {"output": p, "preview": p, "extra": 3}
        assert sample["output"] is p
        assert sample is not stored
        assert stored["output"] is a

    def test_copy_is_the_outputs_own(self):
        class Outputs(dict):
            def copy(self):
                return Outputs(self, copied=True)

        adapter = Tf2xLayer(lambda: (lambda: Outputs(output=1, preview=2)))
        adapter()
        sample = adapter.get_sample()
        assert type(sample) is Outputs
        assert sample == {"output": 2, "preview": 2, "copied": True}


class TestVariables:
    def test_variables_is_the_configuration(self):
        assert adapter_for(Layer(kernel=Variable("k"))).variables == {"name": "dense", "units": 3}

    def test_configuration_errors_pass(self):
        class Broken(Layer):
            def get_config(self):
                raise NotImplementedError("no config")

        with pytest.raises(NotImplementedError):
            adapter_for(Broken()).variables


K, B = Variable("kernel"), Variable("bias")
K_FROZEN, B_FROZEN = Variable("kernel", trainable=False), Variable("bias", trainable=False)
CK, CB = Variable("conv/kernel"), Variable("conv/bias")
CK_FROZEN, CB_FROZEN = Variable("conv/kernel", False), Variable("conv/bias", False)


class RaisingGetters(Layer):
    """A layer whose own kernel and bias getters fail as unbuilt layers do."""

    def __init__(self, conv=None):
        super().__init__(has_kernel=False, has_bias=False, conv=conv)

    @property
    def kernel(self):
        raise ValueError("kernel not created yet")

    @property
    def bias(self):
        raise TypeError("bias not created yet")


@pytest.mark.parametrize("layer, weights, biases", [
    (Layer(kernel=K, bias=B), {"W": K}, {"b": B}),
    (Layer(has_kernel=False, has_bias=False), {}, {}),
    (Layer(kernel=None, bias=None), {}, {}),
    (Layer(kernel=K, bias=None), {"W": K}, {}),
    (Layer(kernel=K, bias=None, conv=Layer(kernel=CK, bias=CB)), {"W": K}, {"b": CB}),
    (Layer(kernel=K_FROZEN, bias=B), {}, {"b": B}),
    (Layer(kernel=K_FROZEN, bias=B_FROZEN), {}, {}),
    (Layer(kernel=K_FROZEN, bias=B_FROZEN, conv=Layer(kernel=CK, bias=CB)), {}, {}),
    (Layer(has_kernel=False, has_bias=False, conv=Layer(kernel=CK, bias=CB)), {"W": CK}, {"b": CB}),
    (Layer(has_kernel=False, has_bias=False, conv=Layer(kernel=CK_FROZEN, bias=CB_FROZEN)), {}, {}),
    (Layer(has_kernel=False, has_bias=False, conv=Layer(has_kernel=False, bias=None)), {}, {}),
    (Layer(has_kernel=False, has_bias=False, conv=object()), {}, {}),
    (RaisingGetters(), {}, {}),
    (RaisingGetters(conv=Layer(kernel=CK, bias=CB)), {"W": CK}, {"b": CB}),
], ids=[
    "own-kernel-and-bias", "no-variables", "none-variables", "no-bias", "bias-from-conv", "frozen-kernel",
    "all-frozen", "own-frozen-decides", "conv-only", "conv-frozen", "conv-without-bias", "conv-without-variables",
    "getters-raise", "getters-raise-conv-answers",
])
def test_trainable_kernel_and_bias(layer, weights, biases):
    adapter = adapter_for(layer)
    got_weights, got_biases = adapter.weights, adapter.biases
    assert got_weights == weights and got_biases == biases
    for got, expected in ((got_weights, weights), (got_biases, biases)):
        for key, variable in expected.items():
            assert got[key] is variable  # the variable object itself
    both = adapter.trainable_variables
    assert both == {**weights, **biases}
    assert list(both) == list(weights) + list(biases)


def test_docs():
    assert Tf2xLayer.__doc__.startswith(
        "This layer is an adapter between Keras layers and our infrastructure for sending data.")
    assert ("NOTE: The properties of this layer likely have to be updated as new TF2 layers are added. For example, "
            "make sure all weights are returned with the correct name.") in Tf2xLayer.__doc__
    assert Tf2xLayer.weights.__doc__ == "Return the trainable weight of a layer"
    assert Tf2xLayer.biases.__doc__ == "Return the trainable bias of a layer"


class OnceThenFails(Layer):
    """The kernel can be got once; every later get fails."""

    def __init__(self):
        super().__init__(has_kernel=False, bias=Variable("b", trainable=Raising()))
        self.gets = 0

    @property
    def kernel(self):
        self.gets += 1
        if self.gets > 1:
            raise ValueError("kernel gone")
        return Variable("k")


def test_errors_after_the_presence_test_pass():
    adapter = adapter_for(OnceThenFails())
    with pytest.raises(ValueError, match="kernel gone"):
        adapter.weights
    with pytest.raises(ValueError, match="no truth here"):
        adapter.biases
    with pytest.raises(ValueError):
        adapter.trainable_variables


def test_interrupts_are_not_taken_for_absence():
    class Interrupted(Layer):
        @property
        def kernel(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        adapter_for(Interrupted(has_kernel=False)).weights


def test_empty_classes():
    for cls in (legacy.DataSupervised, legacy.Picklable):
        assert cls.__bases__ == (object,)
        assert cls.__doc__ is None
        assert cls.__module__ == "quillorandex.layers.legacy"
        assert not [name for name in vars(cls) if not name.startswith("__")]
        cls()
    assert Tf2xLayer.__bases__ == (object,)


def test_module_binds_its_imports():
    import tensorflow

    assert legacy.tf is tensorflow
    assert legacy.pickle is pickle


class Unpicklable:
    def __reduce__(self):
        raise ValueError("refuses to be pickled")


@pytest.mark.parametrize("value, expected", [
    ({"a": 1, "b": "two", "c": [3.0]}, True),
    (Tf2xLayer(CountingClass), True),
    (lambda: None, False),
    (Unpicklable(), False),
    ((x for x in ()), False),
])
def test_can_serialize(value, expected):
    assert can_serialize(value) is expected


def test_serialize_uses_the_default_protocol_and_round_trips():
    value = {"a": 1, "b": "two", "nested": {"c": [1.5, None]}}
    data = serialize(value)
    assert isinstance(data, bytes)
    assert data == pickle.dumps(value)
    assert data[:2] == bytes([0x80, pickle.DEFAULT_PROTOCOL])
    assert pickle.loads(data) == value


@pytest.mark.parametrize("value, error", [(lambda: None, pickle.PicklingError), (Unpicklable(), ValueError)])
def test_serialize_passes_errors_on(value, error):
    with pytest.raises(error):
        serialize(value)
