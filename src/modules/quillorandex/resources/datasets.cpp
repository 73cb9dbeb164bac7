// quillorandex.resources.datasets: the engine's access to datasets. Records
// come from the back-end client on every call; tables come from the CSV file
// a record names, with chosen file-path columns joined onto that file's folder.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// str.format of a template: every `{}` takes format(value, ""), as an f-string does.
template <typename... Args>
object formatted(const char* text, Args&&... args) {
    return str(text).attr("format")(std::forward<Args>(args)...);
}

// Runs `step`; on any error logs `message` at error level with the trace and
// raises the very same error again.
template <typename Step>
object logged_on_failure(handle module, const char* message, Step&& step) {
    try {
        return step();
    } catch (error& e) {
        handling scope(e);
        module.attr("logger").attr("exception")(message);
        throw;
    }
}

object dataset_record(handle self, handle reqscope, handle dataset_id) {
    return self.attr("_dorv").attr("get_dataset")(reqscope, dataset_id);
}

}  // namespace

QX_MODULE(datasets) {
    handle module = m.ptr();

    object os = m.import_module("os");
    m.import_module("logging");
    m.import_module("pandas", "pd");
    m.import_module("requests");
    m.from_import("io", "StringIO");

    m.set("logger", module_logger(m));

    class_builder(m, "DatasetAccess")
        .def("__init__", {"self", "dorv"}, [](handle self, handle dorv) { self.attr("_dorv") = dorv; })
        .def("is_quillorandex_sourced", {"self", "reqscope", "dataset_id"},
             [module](handle self, handle reqscope, handle dataset_id) {
                 object record = dataset_record(self, reqscope, dataset_id);
                 return logged_on_failure(module, "Failed checking if dataset is quillorandex sourced", [&]() -> object {
                     return bool_(truthy(record["is_quillorandex_sourced"]));
                 });
             })
        .def("get_location", {"self", "reqscope", "dataset_id"},
             [module](handle self, handle reqscope, handle dataset_id) {
                 object record = dataset_record(self, reqscope, dataset_id);
                 return logged_on_failure(module, "Failed getting dataset location", [&]() -> object {
                     object location = record["location"].attr("replace")("\\", "/");
                     module.attr("logger").attr("info")(formatted("Found dataset {} at {}", dataset_id, location));
                     return location;
                 });
             })
        .def("get_name", {"self", "reqscope", "dataset_id"},
             [module](handle self, handle reqscope, handle dataset_id) {
                 object record = dataset_record(self, reqscope, dataset_id);
                 return logged_on_failure(module, "Failed getting dataset name",
                                          [&]() -> object { return record["name"]; });
             })
        .def("get_dataframe", {"self", "reqscope", "dataset_id", arg("fix_paths_for") = none()},
             [module](handle self, handle reqscope, handle dataset_id, handle fix_paths_for) {
                 return logged_on_failure(module, "Failed getting dataframe", [&]() -> object {
                     object location = self.attr("get_location")(reqscope, dataset_id);
                     object df = module.attr("pd").attr("read_csv")(location);
                     module.attr("logger").attr("info")(
                         formatted("Loaded dataframe for dataset {}. Head:\n{}", dataset_id, df.attr("head")()));
                     if (truthy(fix_paths_for)) {
                         object path = module.attr("os").attr("path");
                         object directory = path.attr("dirname")(location);
                         // Every cell becomes os.path.join(directory, cell).
                         object join_onto = import_from("functools", "partial")(path.attr("join"), directory);
                         object columns = df[fix_paths_for];
                         df[fix_paths_for] = columns.attr("applymap")(join_onto);
                     }
                     return df;
                 });
             })
        .def("get_data_loader", {"self", "df", "settings", "metadata", arg("num_repeats") = none()},
             [](handle, handle df, handle settings, handle metadata, handle num_repeats) {
                 object DataLoader = import_from("quillorandex.data.base", "DataLoader");
                 return DataLoader(df, settings, py::arg("metadata") = metadata, py::arg("num_repeats") = num_repeats);
             })
        .def_staticmethod("parse_settings", {"settings_dict"}, [](handle settings_dict) {
            object DatasetSettings = import_from("quillorandex.data.settings", "DatasetSettings");
            return DatasetSettings.attr("from_dict")(settings_dict);
        })
        .create_in_module();
}
