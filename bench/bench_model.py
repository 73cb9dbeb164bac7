"""The engine's model components: the layer adapter, the pickle helpers,
the layer statistics, the segmentation template and the mask stage."""
from harness import Figure, loop, same

MODULES = ["legacy", "stats", "segmentation", "postprocessing"]


class Variable:
    trainable = True


class KerasLayer:
    kernel = Variable()
    bias = Variable()

    def __call__(self, x, training=False):
        return {"output": x, "preview": x}

    def get_config(self):
        return {"units": 4}


class Builder:
    def __init__(self):
        self.layers = []
        self.connections = []

    def add_layer(self, layer_type, settings=None):
        self.layers.append((layer_type, settings))
        return len(self.layers)

    def add_connection(self, *args):
        self.connections.append(args)


class Pipeline:
    metadata = {"num_classes": 3}


class Loader:
    def get_preprocessing_pipeline(self, name):
        return Pipeline


class Spec:
    datatype = "image"


def figures():
    import numpy as np
    import tensorflow as tf

    import plain_model
    from quillorandex.automation.modelrecommender.siso_models.segmentation import SegmentationModel
    from quillorandex.data.pipelines.image.postprocessing import MaskPostprocessing
    from quillorandex.layers import legacy
    from quillorandex.layers.deeplearningfc.stats import FCOutputStats

    native_layer, plain_layer = legacy.Tf2xLayer(KerasLayer), plain_model.Tf2xLayer(KerasLayer)

    def layer_ops(layer):
        def run(n):
            for _ in range(n):
                layer(1, training=True)
                layer.get_sample()
                layer.trainable_variables
                layer.variables
        return run

    def check_layer():
        same((native_layer(1), native_layer.get_sample(), native_layer.trainable_variables, native_layer.variables),
             (plain_layer(1), plain_layer.get_sample(), plain_layer.trainable_variables, plain_layer.variables))

    payload = {"a": [1, 2, 3], "b": "text"}

    def pickles(module):
        def run(n):
            for _ in range(n):
                module.can_serialize(payload)
                module.serialize(payload)
                module.can_serialize(lambda: 0)
        return run

    def check_pickles():
        same((legacy.can_serialize(payload), legacy.serialize(payload), legacy.can_serialize(lambda: 0)),
             (plain_model.can_serialize(payload), plain_model.serialize(payload), plain_model.can_serialize(lambda: 0)))

    rng = np.random.default_rng(1)
    values = (rng.random((8, 4)), rng.random(4), rng.random((3, 4)),
              {"Min": rng.random(5), "Max": rng.random(5), "Average": rng.random(5)})
    native_stats, plain_stats = FCOutputStats(*values), plain_model.FCOutputStats(*values)

    def stats_ops(stats):
        def run(n):
            for _ in range(n):
                for view in ("WeightsBias", "Output", "Gradients", "Other"):
                    stats.get_data_objects(view)
        return run

    def check_stats():
        for view in ("WeightsBias", "Output", "Gradients", "Other"):
            same(repr(native_stats.get_data_objects(view)), repr(plain_stats.get_data_objects(view)), view)
        same(bool(native_stats == FCOutputStats(*values)), bool(plain_stats == plain_model.FCOutputStats(*values)))

    native_model, plain_model_ = SegmentationModel(), plain_model.SegmentationModel()

    def build_run(model):
        def run(n):
            builder = Builder()
            for _ in range(n):
                model.build(builder, "image", "mask", Spec, Spec, data_loader=Loader())
        return run

    def check_build():
        a, b = Builder(), Builder()
        native_model.build(a, "image", "mask", Spec, Spec, data_loader=Loader())
        plain_model_.build(b, "image", "mask", Spec, Spec, data_loader=Loader())
        same((a.layers, a.connections), (b.layers, b.connections))

    scores = tf.constant(rng.random((2, 8, 8, 3)))
    native_mask, plain_mask = MaskPostprocessing(), plain_model.MaskPostprocessing()

    def check_mask():
        same(np.asarray(native_mask.call(scores)).tolist(), np.asarray(plain_mask.call(scores)).tolist())

    return [
        Figure("legacy", "Tf2xLayer call + get_sample + trainable_variables + variables (stand-in layer)",
               layer_ops(native_layer), layer_ops(plain_layer), check=check_layer),
        Figure("legacy", "can_serialize (picklable and not) + serialize", pickles(legacy), pickles(plain_model),
               check=check_pickles, note="pickle.dumps is most of both sides"),
        Figure("stats", "FCOutputStats.get_data_objects of the four views (numpy, shared helpers)",
               stats_ops(native_stats), stats_ops(plain_stats), check=check_stats),
        Figure("segmentation", "SegmentationModel.build (stand-in builder and loader)",
               build_run(native_model), build_run(plain_model_), check=check_build),
        Figure("postprocessing", "MaskPostprocessing.call on 2x8x8x3 scores (stand-in tensorflow)",
               loop(native_mask.call, scores), loop(plain_mask.call, scores), check=check_mask,
               note="the tensor operations are nearly all of both sides"),
    ]
