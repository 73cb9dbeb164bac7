// quillorandex.resources.graphpack: model archives, ZIP files that hold the
// model's settings documents in "model.json" and the extra files after it.
//
// Unlike a plain `with zipfile.ZipFile(path, "w")`, an archive at a new path
// or over a regular file is written beside its place and moved there only
// once it is complete: a write that fails part-way leaves the old archive as
// it was. Its errors are those `ZipFile` gives, naming the archive's path.
// A path that names anything else (a device, a FIFO, a socket, a folder) is
// opened and written as `ZipFile` does: a move would replace the special
// file with an ordinary one. bench/plain_graphpack.py is the same in Python.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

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

object os_path() { return attr(global("os"_n), "path"_n); }

object backslashes_to_slashes(handle path) { return call_method(path, "replace"_n, "\\"_n, "/"_n); }

// An OS error about a file of our own making names the archive instead, as
// opening the archive itself would: one file name, no second one (a second
// name, even None, would add " -> ..." to its text).
void name_archive_in(const error& err, handle archive_path) {
    if (!matches(err, PyExc_OSError)) return;
    object e = exception_of(err);
    set_attr(e, "filename"_n, archive_path);
    del_attr(e, "filename2"_n);
}

// Whether the archive goes in through a temporary file: the path names a
// regular file or nothing yet (or cannot be examined, which opening it will
// report).
bool written_beside(handle target) {
    object status;
    try {
        status = call_method(global("os"_n), "stat"_n, target);
    } catch (error& err) {
        if (!matches(err, PyExc_OSError)) throw;
        return true;
    }
    return truthy(call_method(global("stat"_n), "S_ISREG"_n, attr(status, "st_mode"_n)));
}

// The file the archive's path stands for: a link is replaced where it points.
object archive_target(handle path) {
    if (truthy(call_method(os_path(), "islink"_n, path))) return call_method(os_path(), "realpath"_n, path);
    return borrow(path);
}

// Opens a new file beside `target` for writing, exclusively: (path, file).
std::pair<object, object> open_temporary_beside(handle target, handle archive_path) {
    object folder = call_method(os_path(), "dirname"_n, target);
    object base = call_method(os_path(), "basename"_n, target);
    object kept = item(base, call(global("slice"_n), int_(0), int_(TEMPORARY_NAME_KEEPS)));
    for (int attempt = 0;; ++attempt) {
        object random_part = call_method(call_method(global("os"_n), "urandom"_n, int_(6)), "hex"_n);
        object name = call_method(".{}.{}.tmp"_n, "format"_n, kept, random_part);
        object candidate = call_method(os_path(), "join"_n, folder, name);
        try {
            return {candidate, call(global("open"_n), candidate, "xb"_n, "buffering"_kw = int_(WRITE_BUFFER))};
        } catch (error& err) {
            if (matches(err, PyExc_FileExistsError) && attempt + 1 < TEMPORARY_NAME_TRIES) continue;
            name_archive_in(err, archive_path);
            throw;
        }
    }
}

// An archive already there that this process may not write is refused, as
// opening it for writing would refuse it, rather than replaced by the move.
void require_writable(handle target, handle archive_path) {
    if (!truthy(call_method(os_path(), "exists"_n, target))) return;
    // A folder in the archive's place fails later, as it would when opened.
    if (truthy(call_method(os_path(), "isdir"_n, target))) return;
    object os = global("os"_n);
    if (truthy(call_method(os, "access"_n, target, attr(os, "W_OK"_n), "effective_ids"_kw = bool_(true)))) return;
    object error_number = attr(import("errno"_n), "EACCES"_n);
    raise(call(PyExc_PermissionError, error_number, call_method(os, "strerror"_n, error_number), archive_path));
}

// with zipfile.ZipFile(file, "w") as archive: "model.json" first, then each
// extra file under its member name.
void write_archive(handle file, handle model_json, handle extra_paths) {
    with(call(attr(global("zipfile"_n), "ZipFile"_n), file, "w"_n), [&](handle archive) {
        call_method(archive, "writestr"_n, "model.json"_n, model_json);
        for (handle entry : call_method(extra_paths, "items"_n)) {
            auto [included_path, arc_name] = unpack<2>(entry);
            if (is_none(arc_name)) arc_name = call_method(os_path(), "basename"_n, included_path);
            call_method(archive, "write"_n, included_path, arc_name);
        }
    });
}

// A replaced archive keeps its permission bits; a new one has the bits of a
// newly made file.
void keep_permission_bits(handle target, handle temporary) {
    object os = global("os"_n);
    object mode;
    try {
        mode = call_method(global("stat"_n), "S_IMODE"_n, attr(call_method(os, "stat"_n, target), "st_mode"_n));
    } catch (error& err) {
        if (!matches(err, PyExc_OSError)) throw;
        return;
    }
    call_method(os, "chmod"_n, temporary, mode);
}

void move_into_place(handle temporary, handle target, handle archive_path) {
    try {
        call_method(global("os"_n), "replace"_n, temporary, target);
    } catch (error& err) {
        name_archive_in(err, archive_path);
        throw;
    }
}

void remove_quietly(handle path) {
    try {
        call_method(global("os"_n), "remove"_n, path);
    } catch (error& err) {
        if (!matches(err, PyExc_OSError)) throw;
    }
}

// The archive through a temporary file beside it, moved into place once
// complete.
void write_beside(handle target, handle path, handle model_json, handle extra) {
    require_writable(target, path);
    auto [temporary, file] = open_temporary_beside(target, path);
    try {
        with(file, [&](handle out) { write_archive(out, model_json, extra); });
        keep_permission_bits(target, temporary);
        move_into_place(temporary, target, path);
    } catch (error& err) {
        {
            handling scope(err);
            remove_quietly(temporary);
        }
        throw;
    }
}

// The methods of ModelArchivesAccess, in a namespace apart from the C
// library's read and write.
namespace model_archives_access {

object read(handle, handle location) {
    object path = backslashes_to_slashes(location);
    object content = with(call(attr(global("zipfile"_n), "ZipFile"_n), path), [&](handle archive) {
        object raw = call_method(archive, "read"_n, "model.json"_n);
        return call_method(global("json"_n), "loads"_n, call_method(raw, "decode"_n, "utf-8"_n));
    });
    // One after the other: a missing key is reported in this order.
    object dataset_settings = item(content, "datasetSettings"_n);
    object graph_settings = item(content, "graphSettings"_n);
    object training_settings = item(content, "trainingSettings"_n);
    object frontend_settings = item(content, "frontendSettings"_n);
    call_method(global("logger"_n), "info"_n, call_method("Successfully read model from '{}'"_n, "format"_n, path));
    return make_tuple(dataset_settings, graph_settings, training_settings, frontend_settings);
}

object write(handle, handle archive_path, handle dataset_settings, handle graph_spec, handle training_settings,
             handle frontend_settings, handle extra_paths) {
    object path = backslashes_to_slashes(archive_path);
    object extra = truthy(extra_paths) ? borrow(extra_paths) : object(dict());

    dict content;
    set_item(content, "datasetSettings"_n, dataset_settings);
    set_item(content, "graphSettings"_n, graph_spec);
    set_item(content, "trainingSettings"_n, training_settings);
    set_item(content, "frontendSettings"_n, frontend_settings);
    // A value JSON cannot hold fails here, before any file is touched.
    object text = call_method(global("json"_n), "dumps"_n, content, "indent"_kw = int_(4));
    object model_json = call_method(text, "encode"_n, "utf-8"_n);

    object target = archive_target(path);
    if (written_beside(target)) {
        write_beside(target, path, model_json, extra);
    } else {
        write_archive(path, model_json, extra);
    }

    call_method(global("logger"_n), "info"_n, call_method("Successfully wrote model to '{}'"_n, "format"_n, path));
    return path;
}

}  // namespace model_archives_access

}  // namespace

QX_MODULE(graphpack) {
    m.import_module("os");
    m.import_module("json");
    m.import_module("logging");
    m.import_module("zipfile");
    m.import_module("stat");  // for the permission bits of a replaced archive
    m.set("logger", module_logger(m));

    class_builder(m, "ModelArchivesAccess")
        .def("read", {"self", "location"}, model_archives_access::read)
        .def("write",
             {"self", "archive_path", arg("dataset_settings") = none(), arg("graph_spec") = none(),
              arg("training_settings") = none(), arg("frontend_settings") = none(), arg("extra_paths") = none()},
             model_archives_access::write)
        .create_in_module();
}
