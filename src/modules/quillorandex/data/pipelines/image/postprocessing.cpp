// quillorandex.data.pipelines.image.postprocessing: turns per-class scores
// into a one-channel mask scaled into 0..1.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// def call(self, x)
object call_stage(handle, object x) {
    // Read before argmax, which removes the last axis and with it the category count.
    object num_categories = item(attr(x, "shape"_n), int_(-1));
    x = call_method(global("tf"_n), "argmax"_n, x, "axis"_kw = int_(-1));
    // Puts back a channel axis of size one: scores shaped (8, 64, 64, 5) become (8, 64, 64), then
    // (8, 64, 64, 1).
    x = call_method(global("tf"_n), "expand_dims"_n, x, "axis"_kw = int_(-1));
    // With 5 categories, indices 0 to 4 become 0, 0.25, 0.5, 0.75 and 1.
    return x / (num_categories - int_(1));
}

}  // namespace

QX_MODULE(postprocessing) {
    m.import_module("tensorflow", "tf");
    m.import_module("numpy", "np");
    object BasePipeline = m.from_import("quillorandex.data.pipelines.base", "BasePipeline");
    m.import_module("matplotlib.pyplot", "plt");

    class_builder(m, "MaskPostprocessing", {BasePipeline})
        .def("call", {"self", "x"}, call_stage)
        .create_in_module();
}
