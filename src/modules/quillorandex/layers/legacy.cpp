// quillorandex.layers.legacy: the adapter that lets the engine's layer code
// treat a Keras layer class as one of its own layers, and the pickle helpers.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

const char* const TF2X_LAYER_DOC =
    "This layer is an adapter between Keras layers and our infrastructure for sending data.\n"
    "\n"
    "    NOTE: The properties of this layer likely have to be updated as new TF2 layers are added. For example, make "
    "sure all weights are returned with the correct name.\n"
    "    ";

const char* const NO_PREVIEW_MESSAGE =
    "Could not fetch 'preview' variable from Keras layer. This variable must be declared as an output in order for "
    "the previews to work properly.";

// Whether getting obj.name succeeds. Layers compute some attributes lazily
// and their getters may fail in many ways before the layer is built, so any
// ordinary error while getting it counts as absence (not only the
// AttributeError that hasattr swallows); the value is not kept.
bool has(handle obj, handle name) {
    try {
        attr(obj, name);
        return true;
    } catch (error& e) {
        if (!matches(e, PyExc_Exception)) throw;
        return false;
    }
}

// {key: layer.<variable>} when the layer's own variable is trainable, else
// the same for its nested `conv` layer; the layer's own variable, when it
// has one with a flag, decides alone.
object trainable_variable(handle self, handle variable, handle key) {
    object layer = attr(self, "keras_layer"_n);
    dict result;
    if (has(layer, variable) && has(attr(layer, variable), "trainable"_n)) {
        if (truthy(attr(attr(layer, variable), "trainable"_n))) set_item(result, key, attr(layer, variable));
        return result;
    }
    if (has(layer, "conv"_n) && has(attr(layer, "conv"_n), variable) &&
        has(attr(attr(layer, "conv"_n), variable), "trainable"_n)) {
        if (truthy(attr(attr(attr(layer, "conv"_n), variable), "trainable"_n))) {
            set_item(result, key, attr(attr(layer, "conv"_n), variable));
        }
        return result;
    }
    return result;
}

void init(handle self, handle keras_class) {
    set_attr(self, "_keras_class"_n, keras_class);
    set_attr(self, "_keras_layer"_n, none());
    dict outputs;
    set_item(outputs, "output"_n, none());
    set_attr(self, "_outputs"_n, outputs);
}

object keras_layer(handle self) {
    if (is_none(attr(self, "_keras_layer"_n))) {
        // A failing build leaves the layer unset, so the next read tries again.
        object layer = call(attr(self, "_keras_class"_n));
        set_attr(self, "_keras_layer"_n, layer);
    }
    return attr(self, "_keras_layer"_n);
}

// def __call__(self, *args, **kwargs)
object call_layer(handle self, tuple args, dict kwargs) {
    object outputs = call_unpacked(attr(self, "keras_layer"_n), args, kwargs);
    set_attr(self, "_outputs"_n, outputs);
    return outputs;
}

object get_sample(handle self) {
    object sample = call_method(attr(self, "_outputs"_n), "copy"_n);
    if (!contains(sample, "preview"_n)) raise(PyExc_RuntimeError, NO_PREVIEW_MESSAGE);
    set_item(sample, "output"_n, item(sample, "preview"_n));
    return sample;
}

object variables(handle self) { return call_method(attr(self, "keras_layer"_n), "get_config"_n); }

object trainable_variables(handle self) {
    dict merged;
    call_method(merged, "update"_n, attr(self, "weights"_n));
    call_method(merged, "update"_n, attr(self, "biases"_n));
    return merged;
}

object weights(handle self) { return trainable_variable(self, "kernel"_n, "W"_n); }

object biases(handle self) { return trainable_variable(self, "bias"_n, "b"_n); }

bool can_serialize(handle object_) {
    return bool(call_method_except(PyExc_Exception, global("pickle"_n), "dumps"_n, object_));
}

object serialize(handle object_) { return call_method(global("pickle"_n), "dumps"_n, object_); }

}  // namespace

QX_MODULE(legacy) {
    m.import_module("tensorflow", "tf");

    class_builder(m, "Tf2xLayer", {}, TF2X_LAYER_DOC)
        .def("__init__", {"self", "keras_class"}, init)
        .property("keras_layer", keras_layer)
        .def("__call__", {"self", "*args", "**kwargs"}, call_layer)
        .def("get_sample", {"self"}, get_sample)
        .property("variables", variables)
        .property("trainable_variables", trainable_variables)
        .property("weights", weights, "Return the trainable weight of a layer")
        .property("biases", biases, "Return the trainable bias of a layer")
        .create_in_module();

    class_builder(m, "DataSupervised").create_in_module();
    class_builder(m, "Picklable").create_in_module();

    m.import_module("pickle");

    m.def("can_serialize", {"object_"}, can_serialize);
    m.def("serialize", {"object_"}, serialize);
}
