// quillorandex.data.pipelines.image.postprocessing: turns per-class scores
// into a one-channel mask scaled into 0..1.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(postprocessing) {
    handle module = m.ptr();
    m.import_module("tensorflow", "tf");
    m.import_module("numpy", "np");
    object BasePipeline = m.from_import("quillorandex.data.pipelines.base", "BasePipeline");
    m.import_module("matplotlib.pyplot", "plt");

    class_builder(m, "MaskPostprocessing", {BasePipeline})
        .def("call", {"self", "x"}, [module](handle, object x) {
            object num_categories = x.attr("shape")[int_(-1)];
            object tf = module.attr("tf");
            x = tf.attr("argmax")(x, py::arg("axis") = -1);
            x = tf.attr("expand_dims")(x, py::arg("axis") = -1);
            object divisor = steal(PyNumber_Subtract(num_categories.ptr(), int_(1).ptr()));
            return steal(PyNumber_TrueDivide(x.ptr(), divisor.ptr()));
        })
        .create_in_module();
}
