// quillorandex.resources.datasets: the engine's access to datasets. Records
// come from the back-end client on every call; tables come from the CSV file
// a record names, with chosen file-path columns joined onto that file's folder.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Runs `step`; on any error logs `message` at error level with the trace and
// raises the very same error again.
template <typename Step>
object logged_on_failure(handle message, Step&& step) {
    try {
        return step();
    } catch (error& e) {
        // The scope makes the caught error the current one in Python, which is where
        // logger.exception looks for the trace it prints.
        handling scope(e);
        call_method(global("logger"_n), "exception"_n, message);
        throw;
    }
}

// The three getters call this before they enter logged_on_failure, so an error from the client
// leaves them without their log message.
object dataset_record(handle self, handle reqscope, handle dataset_id) {
    return call_method(attr(self, "_dorv"_n), "get_dataset"_n, reqscope, dataset_id);
}

void init(handle self, handle dorv) { set_attr(self, "_dorv"_n, dorv); }

object is_quillorandex_sourced(handle self, handle reqscope, handle dataset_id) {
    object record = dataset_record(self, reqscope, dataset_id);
    return logged_on_failure("Failed checking if dataset is quillorandex sourced"_n, [&]() -> object {
        // Any truthy value in the record becomes a plain True. A record without the key raises and
        // is logged, and does not count as False.
        return bool_(truthy(item(record, "is_quillorandex_sourced"_n)));
    });
}

object get_location(handle self, handle reqscope, handle dataset_id) {
    object record = dataset_record(self, reqscope, dataset_id);
    return logged_on_failure("Failed getting dataset location"_n, [&]() -> object {
        // A location such as "C:\data\a.csv" becomes "C:/data/a.csv", so that get_dataframe can
        // split off the folder with os.path.dirname on a POSIX system too.
        object location = call_method(item(record, "location"_n), "replace"_n, "\\"_n, "/"_n);
        call_method(global("logger"_n), "info"_n, call_method("Found dataset {} at {}"_n, "format"_n, dataset_id, location));
        return location;
    });
}

object get_name(handle self, handle reqscope, handle dataset_id) {
    object record = dataset_record(self, reqscope, dataset_id);
    return logged_on_failure("Failed getting dataset name"_n, [&]() -> object { return item(record, "name"_n); });
}

object get_dataframe(handle self, handle reqscope, handle dataset_id, handle fix_paths_for) {
    return logged_on_failure("Failed getting dataframe"_n, [&]() -> object {
        // This call runs inside the logged step, so a record without "location" is logged twice:
        // first as a failed location, then as a failed dataframe.
        object location = call_method(self, "get_location"_n, reqscope, dataset_id);
        object df = call_method(global("pd"_n), "read_csv"_n, location);
        call_method(global("logger"_n), "info"_n,
                    call_method("Loaded dataframe for dataset {}. Head:\n{}"_n, "format"_n, dataset_id,
                                call_method(df, "head"_n)));
        // None and an empty list both leave the table as it was read.
        if (truthy(fix_paths_for)) {
            object path = attr(global("os"_n), "path"_n);
            // For location "/data/set/a.csv" the folder is "/data/set", and a cell "img/1.png"
            // becomes "/data/set/img/1.png". A cell that is already an absolute path stays
            // unchanged, because os.path.join drops what comes before it.
            object directory = call_method(path, "dirname"_n, location);
            // Every cell becomes os.path.join(directory, cell).
            object join_onto = call(import_from("functools", "partial"), attr(path, "join"_n), directory);
            // `fix_paths_for` has to be a list of column names: a list selects a DataFrame, which
            // has applymap, while a single name would select a Series, which has not. A name the
            // table lacks raises a KeyError.
            object columns = item(df, fix_paths_for);
            set_item(df, fix_paths_for, call_method(columns, "applymap"_n, join_onto));
        }
        return df;
    });
}

// DataLoader is imported when the method is called, so loading this module does not itself need
// quillorandex.data.base.
object get_data_loader(handle, handle df, handle settings, handle metadata, handle num_repeats) {
    object DataLoader = import_from("quillorandex.data.base", "DataLoader");
    return call(DataLoader, df, settings, "metadata"_kw = metadata, "num_repeats"_kw = num_repeats);
}

object parse_settings(handle settings_dict) {
    object DatasetSettings = import_from("quillorandex.data.settings", "DatasetSettings");
    return call_method(DatasetSettings, "from_dict"_n, settings_dict);
}

}  // namespace

QX_MODULE(datasets) {
    m.import_module("os");
    m.import_module("logging");
    m.import_module("pandas", "pd");
    m.import_module("requests");
    m.from_import("io", "StringIO");

    m.set("logger", module_logger(m));

    // With `fix_paths_for` left out, get_dataframe returns the file paths just as the CSV holds
    // them.
    class_builder(m, "DatasetAccess")
        .def("__init__", {"self", "dorv"}, init)
        .def("is_quillorandex_sourced", {"self", "reqscope", "dataset_id"}, is_quillorandex_sourced)
        .def("get_location", {"self", "reqscope", "dataset_id"}, get_location)
        .def("get_name", {"self", "reqscope", "dataset_id"}, get_name)
        .def("get_dataframe", {"self", "reqscope", "dataset_id", arg("fix_paths_for") = none()}, get_dataframe)
        .def("get_data_loader", {"self", "df", "settings", "metadata", arg("num_repeats") = none()}, get_data_loader)
        .def_staticmethod("parse_settings", {"settings_dict"}, parse_settings)
        .create_in_module();
}
