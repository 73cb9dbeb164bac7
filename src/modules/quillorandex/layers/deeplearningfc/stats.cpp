// quillorandex.layers.deeplearningfc.stats: chart data objects of what
// training recorded about one fully connected layer.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

list one_line_chart_types() {
    list types;
    types.append(str("line"));
    return types;
}

// np.all(a == b)
object all_equal(handle np, handle a, handle b) {
    object same = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return np.attr("all")(same);
}

}  // namespace

QX_MODULE(stats) {
    handle module = m.ptr();
    m.import_module("numpy", "np");
    m.from_import("quillorandex.createDataObject", "createDataObject");
    m.from_import("quillorandex.stats.base", "PreviewStats");
    object TrainingStats = m.from_import("quillorandex.stats.base", "TrainingStats");
    m.set("create_data_object_for_list_of_1D_arrays",
          import_from("quillorandex.stats.utils", "create_data_object_for_list_of_1D_arrays"));

    class_builder(m, "FCOutputStats", {TrainingStats})
        .def("__init__", {"self", "weights", "bias", "outputs", "gradients"},
             [](handle self, handle weights, handle bias, handle outputs, handle gradients) {
                 self.attr("outputs") = outputs;
                 self.attr("weights") = weights;
                 self.attr("bias") = bias;
                 self.attr("gradients") = gradients;
             })
        .def("get_data_objects", {"self", "view"}, [](handle self, handle view) {
            dict data_objects;
            if (equal(view, str("WeightsBias"))) data_objects.attr("update")(self.attr("_get_weights_and_bias")());
            if (equal(view, str("Output"))) data_objects.attr("update")(self.attr("_get_output")());
            if (equal(view, str("Gradients"))) data_objects.attr("update")(self.attr("_get_gradients")());
            return data_objects;
        })
        .def("_get_weights_and_bias", {"self"}, [module](handle self) {
            object weights = module.attr("np").attr("average")(self.attr("weights"), py::arg("axis") = 0);
            object bias = self.attr("bias");
            object createDataObject = module.attr("createDataObject");
            object bias_chart = createDataObject(list(py::make_tuple(bias)), py::arg("type_list") = one_line_chart_types());
            object weights_chart =
                createDataObject(list(py::make_tuple(weights)), py::arg("type_list") = one_line_chart_types());
            dict charts;
            charts["Weights"] = weights_chart;
            charts["Bias"] = bias_chart;
            return charts;
        })
        .def("_get_output", {"self"}, [module](handle self) {
            object last = steal(PyObject_GetItem(self.attr("outputs").ptr(), int_(-1).ptr()));
            dict charts;
            charts["Output"] = module.attr("createDataObject")(list(py::make_tuple(last)));
            return charts;
        })
        .def("_get_gradients", {"self"}, [module](handle self) {
            object minimum = self.attr("gradients")[str("Min")];
            object maximum = self.attr("gradients")[str("Max")];
            object average = self.attr("gradients")[str("Average")];
            list names;
            names.append(str("Min"));
            names.append(str("Max"));
            names.append(str("Average"));
            return module.attr("create_data_object_for_list_of_1D_arrays")(
                py::arg("values") = list(py::make_tuple(minimum, maximum, average)), py::arg("name_list") = names,
                py::arg("object_name") = str("Gradients"));
        })
        .def("__eq__", {"self", "other"}, [module](handle self, handle other) {
            object np = module.attr("np");
            object answer = all_equal(np, self.attr("outputs"), other.attr("outputs"));
            if (!truthy(answer)) return answer;
            answer = all_equal(np, self.attr("weights"), other.attr("weights"));
            if (!truthy(answer)) return answer;
            return all_equal(np, self.attr("bias"), other.attr("bias"));
        })
        .create_in_module();
}
