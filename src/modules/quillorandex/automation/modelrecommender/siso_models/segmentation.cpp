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

// The same feature name fills both "name" and "feature_name", so a layer made from these settings
// is named after the feature it carries. The datatype is read from the spec as an attribute, and a
// spec without one raises here, before the layer is added.
dict io_settings(handle feature_name, handle feature_spec) {
    dict settings;
    set_item(settings, "name"_n, feature_name);
    set_item(settings, "feature_name"_n, feature_name);
    set_item(settings, "datatype"_n, attr(feature_spec, "datatype"_n));
    return settings;
}

// Returns whatever the builder's add_layer returns. build keeps that result as the layer's id and
// hands it back to add_connection.
object add_layer(handle builder, handle layer_type, const dict& settings) {
    return call_method(builder, "add_layer"_n, layer_type, "settings"_kw = settings);
}

// Builds a chain of three layers, IoInput to UNet to IoOutput, on the builder passed in. Nothing
// is returned: the result is the change to the builder. The unnamed first parameter is self, which
// is not used.
void build(handle, handle builder, handle input_feature_name, handle target_feature_name, handle input_feature_spec,
           handle target_feature_spec, handle data_loader) {
    // Both names are checked before the loader or the builder is touched, so a rejected name
    // leaves the graph as it was.
    require_declared_str(input_feature_name, "input_feature_name");
    require_declared_str(target_feature_name, "target_feature_name");

    // The class count comes from the target feature's pipeline, not the input's. It is fetched
    // before the first add_layer, so missing metadata raises while the builder is still unchanged.
    object preprocessing = call_method(data_loader, "get_preprocessing_pipeline"_n, target_feature_name);
    object num_classes = item(attr(preprocessing, "metadata"_n), "num_classes"_n);

    object id1 = add_layer(builder, "IoInput"_n, io_settings(input_feature_name, input_feature_spec));
    dict unet_settings;
    // The network gets one label per target class: a num_classes of 3 gives n_labels 3.
    set_item(unet_settings, "n_labels"_n, num_classes);
    object id2 = add_layer(builder, "UNet"_n, unet_settings);
    object id3 = add_layer(builder, "IoOutput"_n, io_settings(target_feature_name, target_feature_spec));

    // Connections refer to layers by id, so all three layers have to be added first.
    call_method(builder, "add_connection"_n, id1, "output"_n, id2, "input"_n);
    call_method(builder, "add_connection"_n, id2, "output"_n, id3, "input"_n);
}

}  // namespace

QX_MODULE(segmentation) {
    object GraphSpecBuilder = m.from_import("quillorandex.graph.builder", "GraphSpecBuilder");
    object FeatureSpec = m.from_import("quillorandex.data.base", "FeatureSpec");
    object DataLoader = m.from_import("quillorandex.data.base", "DataLoader");
    object SISOModelBlueprint = m.from_import("quillorandex.automation.modelrecommender.siso_models", "SISOModelBlueprint");
    m.import_module("numpy", "np");

    class_builder model(m, "SegmentationModel", {SISOModelBlueprint});
    object build_fn = model.method("build",
                                   {"self", "builder", "input_feature_name", "target_feature_name",
                                    "input_feature_spec", "target_feature_spec", arg("data_loader") = none()},
                                   build, BUILD_DOC);
    // The names are declared as text; build enforces those two declarations.
    dict declared;
    set_item(declared, "builder"_n, GraphSpecBuilder);
    set_item(declared, "input_feature_name"_n, builtin("str"));
    set_item(declared, "target_feature_name"_n, builtin("str"));
    set_item(declared, "input_feature_spec"_n, FeatureSpec);
    set_item(declared, "target_feature_spec"_n, FeatureSpec);
    set_item(declared, "data_loader"_n, DataLoader);
    annotate(build_fn, declared);
    // The function is made and annotated before it becomes a member, so the class is created with
    // the annotations in place.
    model.member("build", build_fn).create_in_module();
}
