// quillorandex.resources.graphpack: model archives, ZIP files that hold the
// model's settings documents in "model.json" and the extra files after it.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// The members of "model.json", in the order they are written and read.
const char* const SETTINGS_KEYS[] = {"datasetSettings", "graphSettings", "trainingSettings", "frontendSettings"};

// How many random names to try for the temporary file.
constexpr int TEMPORARY_NAME_TRIES = 100;

// How much of the archive's name the temporary file's name carries: at most
// four bytes a character, so that with the dots, the random part and ".tmp"
// it stays within a file-name limit of 255 bytes whatever the archive's name.
constexpr int TEMPORARY_NAME_KEEPS = 40;

// The archive's file buffer: the ZIP writer copies extra files in small
// pieces, and one system call per megabyte keeps a write from waiting on
// them.
constexpr int WRITE_BUFFER = 1 << 20;

object backslashes_to_slashes(handle path) { return path.attr("replace")("\\", "/"); }

// An OS error about a file of our own making names the archive instead.
void name_archive_in(const error& err, handle archive_path) {
    if (!matches(err, PyExc_OSError)) return;
    object e = exception_of(err);
    e.attr("filename") = archive_path;
    e.attr("filename2") = none();
}

// Opens a new file beside `target` for writing, exclusively: (path, file).
std::pair<object, object> open_temporary_beside(handle os, handle target, handle archive_path) {
    object folder = os.attr("path").attr("dirname")(target);
    object base = os.attr("path").attr("basename")(target);
    object prefix = str(".{}.").format(base[py::slice(0, TEMPORARY_NAME_KEEPS, 1)]);
    object open = builtin("open");
    for (int attempt = 0;; ++attempt) {
        object name = prefix + os.attr("urandom")(6).attr("hex")() + str(".tmp");
        object candidate = os.attr("path").attr("join")(folder, name);
        try {
            return {candidate, open(candidate, "xb", py::arg("buffering") = WRITE_BUFFER)};
        } catch (error& err) {
            if (matches(err, PyExc_FileExistsError) && attempt + 1 < TEMPORARY_NAME_TRIES) continue;
            name_archive_in(err, archive_path);
            throw;
        }
    }
}

// An archive already there that this process may not write is refused, as
// opening it for writing would refuse it, rather than replaced by the move.
void require_writable(handle os, handle target, handle archive_path) {
    // A folder in the archive's place fails later, as it would when opened.
    if (!truthy(os.attr("path").attr("exists")(target)) || truthy(os.attr("path").attr("isdir")(target))) return;
    if (truthy(os.attr("access")(target, os.attr("W_OK"), py::arg("effective_ids") = true))) return;
    object error_number = import("errno").attr("EACCES");
    raise(builtin("PermissionError")(error_number, os.attr("strerror")(error_number), archive_path));
}

void remove_quietly(handle os, handle path) {
    try {
        os.attr("remove")(path);
    } catch (error& err) {
        if (!matches(err, PyExc_OSError)) throw;
    }
}

}  // namespace

QX_MODULE(graphpack) {
    object os = import("os");
    object json = import("json");
    object logging = import("logging");
    object zipfile = import("zipfile");
    m.set("os", os);
    m.set("json", json);
    m.set("logging", logging);
    m.set("zipfile", zipfile);
    m.import_module("stat");  // for the permission bits of a replaced archive
    m.set("logger", logging.attr("getLogger")(m.name()));

    handle module = m.ptr();

    class_builder(m, "ModelArchivesAccess")
        .def("read", {"self", "location"}, [module](handle, handle location) {
            object path = backslashes_to_slashes(location);
            object zipfile = module.attr("zipfile");
            object json = module.attr("json");
            object content = with(zipfile.attr("ZipFile")(path), [&](handle archive) {
                object raw = archive.attr("read")("model.json");
                return json.attr("loads")(raw.attr("decode")("utf-8"));
            });
            tuple values(std::size(SETTINGS_KEYS));
            std::size_t i = 0;
            for (const char* key : SETTINGS_KEYS) {
                object value = content[str(key)];
                PyTuple_SET_ITEM(values.ptr(), i++, value.release().ptr());
            }
            module.attr("logger").attr("info")(str("Successfully read model from '{}'").format(path));
            return values;
        })
        .def("write",
             {"self", "archive_path", arg("dataset_settings") = none(), arg("graph_spec") = none(),
              arg("training_settings") = none(), arg("frontend_settings") = none(), arg("extra_paths") = none()},
             [module](handle, handle archive_path, handle dataset_settings, handle graph_spec,
                      handle training_settings, handle frontend_settings, handle extra_paths) {
                 object path = backslashes_to_slashes(archive_path);
                 object extra = truthy(extra_paths) ? borrow(extra_paths) : object(dict());

                 dict content;
                 content[str(SETTINGS_KEYS[0])] = dataset_settings;
                 content[str(SETTINGS_KEYS[1])] = graph_spec;
                 content[str(SETTINGS_KEYS[2])] = training_settings;
                 content[str(SETTINGS_KEYS[3])] = frontend_settings;

                 object os = module.attr("os");
                 object zipfile = module.attr("zipfile");
                 // A value JSON cannot hold fails here, before any file is touched.
                 object model_json = module.attr("json").attr("dumps")(content, py::arg("indent") = 4)
                                         .attr("encode")("utf-8");

                 // The archive is written beside its place and moved over any
                 // archive already there only once it is complete: a write
                 // that fails part-way leaves the old archive as it was.
                 object target = truthy(os.attr("path").attr("islink")(path))
                                     ? os.attr("path").attr("realpath")(path)
                                     : path;
                 require_writable(os, target, path);
                 auto [temporary, file] = open_temporary_beside(os, target, path);
                 try {
                     with(file, [&](handle out) {
                         with(zipfile.attr("ZipFile")(out, "w"), [&](handle archive) {
                             archive.attr("writestr")("model.json", model_json);
                             for (auto item : extra.attr("items")()) {
                                 object included_path = item[int_(0)];
                                 object arc_name = item[int_(1)];
                                 if (is_none(arc_name)) arc_name = os.attr("path").attr("basename")(included_path);
                                 archive.attr("write")(included_path, arc_name);
                             }
                         });
                     });
                     // A replaced archive keeps its permission bits.
                     object mode = none();
                     try {
                         mode = module.attr("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
                     } catch (error& err) {
                         if (!matches(err, PyExc_OSError)) throw;
                     }
                     if (!mode.is_none()) os.attr("chmod")(temporary, mode);
                     try {
                         os.attr("replace")(temporary, target);
                     } catch (error& err) {
                         name_archive_in(err, path);
                         throw;
                     }
                 } catch (...) {
                     error err = current_error();
                     {
                         handling scope(err);
                         remove_quietly(os, temporary);
                     }
                     throw;
                 }

                 module.attr("logger").attr("info")(str("Successfully wrote model to '{}'").format(path));
                 return path;
             })
        .create_in_module();
}
