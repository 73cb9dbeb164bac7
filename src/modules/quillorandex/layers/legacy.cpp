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

// obj.name
object get(handle obj, const char* name) { return steal(PyObject_GetAttrString(obj.ptr(), name)); }

// Whether getting obj.name succeeds. Layers compute some attributes lazily
// and their getters may fail in many ways before the layer is built, so any
// ordinary error while getting it counts as absence; the value is not kept.
bool has(handle obj, const char* name) {
    try {
        get(obj, name);
        return true;
    } catch (error& e) {
        if (!matches(e, PyExc_Exception)) throw;
        return false;
    }
}

// {key: layer.<attr>} when the layer's own variable is trainable, else the
// same for its nested `conv` layer; the layer's own variable, when it has
// one with a flag, decides alone.
object trainable_variable(handle self, const char* attr, const char* key) {
    object layer = self.attr("keras_layer");
    dict result;
    if (has(layer, attr) && has(get(layer, attr), "trainable")) {
        if (truthy(get(get(layer, attr), "trainable"))) result[key] = get(layer, attr);
        return result;
    }
    if (has(layer, "conv") && has(get(layer, "conv"), attr) && has(get(get(layer, "conv"), attr), "trainable")) {
        if (truthy(get(get(get(layer, "conv"), attr), "trainable"))) result[key] = get(get(layer, "conv"), attr);
        return result;
    }
    return result;
}

}  // namespace

QX_MODULE(legacy) {
    handle module = m.ptr();
    m.import_module("tensorflow", "tf");

    class_builder(m, "Tf2xLayer", {}, TF2X_LAYER_DOC)
        .def("__init__", {"self", "keras_class"}, [](handle self, handle keras_class) {
            self.attr("_keras_class") = keras_class;
            self.attr("_keras_layer") = none();
            dict outputs;
            outputs["output"] = none();
            self.attr("_outputs") = outputs;
        })
        .property("keras_layer", [](handle self) -> object {
            if (is_none(self.attr("_keras_layer"))) {
                // A failing build leaves the layer unset, so the next read tries again.
                object layer = self.attr("_keras_class")();
                self.attr("_keras_layer") = layer;
            }
            return self.attr("_keras_layer");
        })
        .def("__call__", {"self", "*args", "**kwargs"}, [](handle self, tuple args, dict kwargs) {
            object layer = self.attr("keras_layer");
            object outputs = steal(PyObject_Call(layer.ptr(), args.ptr(), kwargs.ptr()));
            self.attr("_outputs") = outputs;
            return outputs;
        })
        .def("get_sample", {"self"}, [](handle self) -> object {
            object sample = self.attr("_outputs").attr("copy")();
            str preview("preview");
            if (!contains(sample, preview)) raise(PyExc_RuntimeError, NO_PREVIEW_MESSAGE);
            sample[str("output")] = sample[preview];
            return sample;
        })
        .property("variables", [](handle self) { return self.attr("keras_layer").attr("get_config")(); })
        .property("trainable_variables", [](handle self) {
            dict variables;
            variables.attr("update")(self.attr("weights"));
            variables.attr("update")(self.attr("biases"));
            return variables;
        })
        .property("weights", [](handle self) { return trainable_variable(self, "kernel", "W"); },
                  "Return the trainable weight of a layer")
        .property("biases", [](handle self) { return trainable_variable(self, "bias", "b"); },
                  "Return the trainable bias of a layer")
        .create_in_module();

    class_builder(m, "DataSupervised").create_in_module();
    class_builder(m, "Picklable").create_in_module();

    m.import_module("pickle");

    m.def("can_serialize", {"object_"}, [module](handle object_) {
        try {
            module.attr("pickle").attr("dumps")(object_);
            return true;
        } catch (error& e) {
            if (!matches(e, PyExc_Exception)) throw;
            return false;
        }
    });
    m.def("serialize", {"object_"}, [module](handle object_) { return module.attr("pickle").attr("dumps")(object_); });
}
