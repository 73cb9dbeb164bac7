// quillorandex.layers.deeplearningfc.stats: chart data objects of what
// training recorded about one fully connected layer.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// [a, b, ...]
list list_of(std::initializer_list<handle> items) {
    list made;
    for (handle x : items) made.append(x);
    return made;
}

// np.all(a == b)
object all_equal(handle a, handle b) { return call_method(global("np"_n), "all"_n, eq(a, b)); }

// Keeps the four values as they are given, and checks none of them here. The other methods rely on
// their form: `weights` must have a first axis to average over, `outputs` must accept the index
// -1, and `gradients` must hold "Min", "Max" and "Average".
void init(handle self, handle weights, handle bias, handle outputs, handle gradients) {
    set_attr(self, "outputs"_n, outputs);
    set_attr(self, "weights"_n, weights);
    set_attr(self, "bias"_n, bias);
    set_attr(self, "gradients"_n, gradients);
}

// Builds charts for the requested view only, so the data of the other views is not touched. A view
// that equals none of the three names gives an empty dict, not an error. The builders are looked
// up on `self`, so a subclass can replace one of them.
object get_data_objects(handle self, handle view) {
    dict data_objects;
    if (equal(view, "WeightsBias"_n)) {
        call_method(data_objects, "update"_n, call_method(self, "_get_weights_and_bias"_n));
    }
    if (equal(view, "Output"_n)) call_method(data_objects, "update"_n, call_method(self, "_get_output"_n));
    if (equal(view, "Gradients"_n)) call_method(data_objects, "update"_n, call_method(self, "_get_gradients"_n));
    return data_objects;
}

object get_weights_and_bias(handle self) {
    // Averaging over axis 0 collapses the first axis: weights [[1, 2], [3, 4]] are charted as the
    // line [2, 3].
    object weights = call_method(global("np"_n), "average"_n, attr(self, "weights"_n), "axis"_kw = int_(0));
    object bias = attr(self, "bias"_n);
    object bias_chart = call(global("createDataObject"_n), list_of({bias}), "type_list"_kw = list_of({"line"_n}));
    object weights_chart = call(global("createDataObject"_n), list_of({weights}), "type_list"_kw = list_of({"line"_n}));
    dict charts;
    // A dict keeps insertion order, so "Weights" comes before "Bias" although the bias chart is
    // built first.
    set_item(charts, "Weights"_n, weights_chart);
    set_item(charts, "Bias"_n, bias_chart);
    return charts;
}

object get_output(handle self) {
    // Only the last entry along the first axis is charted; empty outputs raise an IndexError here.
    object last = item(attr(self, "outputs"_n), int_(-1));
    dict charts;
    set_item(charts, "Output"_n, call(global("createDataObject"_n), list_of({last})));
    return charts;
}

object get_gradients(handle self) {
    object minimum = item(attr(self, "gradients"_n), "Min"_n);
    object maximum = item(attr(self, "gradients"_n), "Max"_n);
    object average = item(attr(self, "gradients"_n), "Average"_n);
    // Values and names are matched by position, so both lists must keep the same order. The
    // helper's result is returned without a wrapping dict, and get_data_objects passes it to
    // dict.update, so it must be something update accepts.
    return call(global("create_data_object_for_list_of_1D_arrays"_n),
                "values"_kw = list_of({minimum, maximum, average}), "name_list"_kw = list_of({"Min"_n, "Max"_n, "Average"_n}), "object_name"_kw = "Gradients"_n);
}

// def __eq__(self, other)
object equal_stats(handle self, handle other) {
    // The first comparison that is not true is returned at once, and the later arrays are then not
    // compared.
    object answer = all_equal(attr(self, "outputs"_n), attr(other, "outputs"_n));
    if (!truthy(answer)) return answer;
    answer = all_equal(attr(self, "weights"_n), attr(other, "weights"_n));
    if (!truthy(answer)) return answer;
    return all_equal(attr(self, "bias"_n), attr(other, "bias"_n));
}

}  // namespace

QX_MODULE(stats) {
    m.import_module("numpy", "np");
    m.from_import("quillorandex.createDataObject", "createDataObject");
    m.from_import("quillorandex.stats.base", "PreviewStats");
    object TrainingStats = m.from_import("quillorandex.stats.base", "TrainingStats");
    m.from_import("quillorandex.stats.utils", "create_data_object_for_list_of_1D_arrays");

    class_builder(m, "FCOutputStats", {TrainingStats})
        .def("__init__", {"self", "weights", "bias", "outputs", "gradients"}, init)
        .def("get_data_objects", {"self", "view"}, get_data_objects)
        .def("_get_weights_and_bias", {"self"}, get_weights_and_bias)
        .def("_get_output", {"self"}, get_output)
        .def("_get_gradients", {"self"}, get_gradients)
        .def("__eq__", {"self", "other"}, equal_stats)
        .create_in_module();
}
