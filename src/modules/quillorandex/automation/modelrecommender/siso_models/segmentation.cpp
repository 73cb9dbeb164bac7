// quillorandex.automation.modelrecommender.siso_models.segmentation: the
// recommender's template for a segmentation model.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

const char* const BUILD_DOC =
    "Adds an segmentation model to the graph spec builder\n"
    "\n"
    "        Args:\n"
    "            builder: the entity used to construct the final graph\n"
    "            input_feature_name: name of the input feature\n"
    "            target_feature_name: name of the target feature\n"
    "            input_feature_spec: properties of the input feature\n"
    "            target_feature_spec: properties of the target feature\n"
    "            data_loader: the loader whose preprocessing pipeline of the target feature gives the number of "
    "classes\n"
    "        ";

// The names are declared as text: exactly the text type, or None.
void require_text_or_none(handle value, const char* parameter) {
    if (PyUnicode_CheckExact(value.ptr()) || value.is_none()) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 PyUnicode_Type.tp_name, Py_TYPE(value.ptr())->tp_name);
    throw error();
}

dict io_settings(handle feature_name, handle feature_spec) {
    dict settings;
    settings["name"] = feature_name;
    settings["feature_name"] = feature_name;
    settings["datatype"] = feature_spec.attr("datatype");
    return settings;
}

object add_layer(handle builder, const char* layer_type, const dict& settings) {
    return builder.attr("add_layer")(str(layer_type), py::arg("settings") = settings);
}

void build(handle builder, handle input_feature_name, handle target_feature_name, handle input_feature_spec,
           handle target_feature_spec, handle data_loader) {
    require_text_or_none(input_feature_name, "input_feature_name");
    require_text_or_none(target_feature_name, "target_feature_name");

    object preprocessing = data_loader.attr("get_preprocessing_pipeline")(target_feature_name);
    object num_classes = preprocessing.attr("metadata")[str("num_classes")];

    object id1 = add_layer(builder, "IoInput", io_settings(input_feature_name, input_feature_spec));
    dict unet_settings;
    unet_settings["n_labels"] = num_classes;
    object id2 = add_layer(builder, "UNet", unet_settings);
    object id3 = add_layer(builder, "IoOutput", io_settings(target_feature_name, target_feature_spec));

    builder.attr("add_connection")(id1, str("output"), id2, str("input"));
    builder.attr("add_connection")(id2, str("output"), id3, str("input"));
}

}  // namespace

QX_MODULE(segmentation) {
    object GraphSpecBuilder = m.from_import("quillorandex.graph.builder", "GraphSpecBuilder");
    object FeatureSpec = m.from_import("quillorandex.data.base", "FeatureSpec");
    object DataLoader = m.from_import("quillorandex.data.base", "DataLoader");
    object SISOModelBlueprint = m.from_import("quillorandex.automation.modelrecommender.siso_models", "SISOModelBlueprint");
    m.import_module("numpy", "np");

    class_builder model(m, "SegmentationModel", {SISOModelBlueprint});
    object build_fn = function("build",
                               {"self", "builder", "input_feature_name", "target_feature_name", "input_feature_spec",
                                "target_feature_spec", arg("data_loader") = none()},
                               [](handle, handle builder, handle input_feature_name, handle target_feature_name,
                                  handle input_feature_spec, handle target_feature_spec,
                                  handle data_loader) {
                                   build(builder, input_feature_name, target_feature_name, input_feature_spec,
                                         target_feature_spec, data_loader);
                               },
                               BUILD_DOC);
    set_qualname(build_fn, model.qualname() + ".build");
    dict declared;
    declared["builder"] = GraphSpecBuilder;
    declared["input_feature_name"] = builtin("str");
    declared["target_feature_name"] = builtin("str");
    declared["input_feature_spec"] = FeatureSpec;
    declared["target_feature_spec"] = FeatureSpec;
    declared["data_loader"] = DataLoader;
    annotate(build_fn, declared);
    model.member("build", build_fn).create_in_module();
}
