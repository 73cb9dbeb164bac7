// dorv.files.paths: turns a path that a user typed for a project into the
// path under which the back end reads or writes that file.
//
// Containerised deployment: a project's files live in its upload folder and a
// user path must stay inside it. Local deployment: absolute paths are used
// as they are, relative ones are taken from the user's home directory, with
// "~/Documents" understood on Windows.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Windows' MAX_PATH and the shell's folder id and flags for the Documents
// folder (CSIDL_PERSONAL).
constexpr int MAX_PATH = 260;
constexpr int CSIDL_PERSONAL = 5;
constexpr int SHGFP_FLAGS = 5;

// The module's names are looked up at each call, as a Python function looks
// up its globals: settings, `os` and `Path` can be replaced at run time.
object os_path(handle module) { return module.attr("os").attr("path"); }

bool is_abs(handle module, handle path) { return truthy(os_path(module).attr("isabs")(path)); }

// The deepest folder two paths share, compared by whole folder names; none
// when the platform cannot form one (other drives, absolute against relative).
object common_folder(handle module, handle a, handle b) {
    try {
        return os_path(module).attr("commonpath")(py::make_tuple(a, b));
    } catch (error& e) {
        if (!matches(e, PyExc_ValueError)) throw;
        return none();
    }
}

// True when `common_base` is an existing folder and the very folder `upload_dir`.
bool is_upload_dir(handle module, handle common_base, handle upload_dir) {
    if (common_base.is_none()) return false;
    object path = os_path(module);
    if (!truthy(path.attr("isdir")(common_base))) return false;
    return truthy(path.attr("samefile")(common_base, upload_dir));
}

// Whether `candidate` stays inside `upload_dir`: once as written, with "."
// and ".." resolved, and once as the file system resolves it, symbolic links
// included, so that a link inside the folder cannot lead out of it.
bool stays_inside(handle module, handle upload_dir, handle candidate) {
    object path = os_path(module);
    object normalised = path.attr("normpath")(candidate);
    if (!is_upload_dir(module, common_folder(module, normalised, upload_dir), upload_dir)) return false;
    object real_candidate = path.attr("realpath")(candidate);
    object real_upload_dir = path.attr("realpath")(upload_dir);
    return is_upload_dir(module, common_folder(module, real_candidate, real_upload_dir), upload_dir);
}

object translate_path_from_user_enterprise(handle module, handle raw_path, handle project_id) {
    object upload_dir = module.attr("file_upload_dir")(project_id);
    module.attr("os").attr("makedirs")(upload_dir, py::arg("exist_ok") = true);

    object candidate = is_abs(module, raw_path) ? borrow(raw_path) : os_path(module).attr("join")(upload_dir, raw_path);
    if (!stays_inside(module, upload_dir, candidate)) {
        raise(module.attr("PathNotAvailable")(raw_path, project_id));
    }
    return candidate;
}

// The Windows rule: "~/Documents" (either slash) stands for the Documents
// folder the shell names; any other "~" path gets the user expansion.
object resolve_windows_path(handle module, handle input_path) {
    str documents_slash("~/Documents");
    str documents_backslash("~\\Documents");
    if (contains(input_path, documents_slash) || contains(input_path, documents_backslash)) {
        object ctypes = import("ctypes");
        object buffer = ctypes.attr("create_unicode_buffer")(MAX_PATH);
        ctypes.attr("windll").attr("shell32").attr("SHGetFolderPathW")(0, CSIDL_PERSONAL, 0, SHGFP_FLAGS, buffer);
        object folder = buffer.attr("value");
        return borrow(input_path)
            .attr("replace")(documents_slash, folder)
            .attr("replace")(documents_backslash, folder);
    }
    if (contains(input_path, str("~/")) || contains(input_path, str("~\\"))) {
        return os_path(module).attr("expanduser")(input_path);
    }
    return borrow(input_path);
}

object resolve_dir(handle module, handle path_to_resolve) {
    try {
        object system = import("platform").attr("system")().attr("lower")();
        if (truthy(system.attr("startswith")("win"))) {
            return os_path(module).attr("normpath")(resolve_windows_path(module, path_to_resolve));
        }
        return os_path(module).attr("expanduser")(path_to_resolve);
    } catch (error& e) {
        if (!matches(e, PyExc_Exception)) throw;
        return str("");
    }
}

object translate_path_from_user_local(handle module, handle raw_path, handle project_id) {
    if (is_abs(module, raw_path)) return borrow(raw_path);
    object resolved = module.attr("_resolve_dir")(raw_path, project_id);
    if (is_abs(module, resolved)) return resolved;
    return os_path(module).attr("join")(module.attr("Path").attr("home")(), resolved);
}

}  // namespace

QX_MODULE(paths) {
    handle module = m.ptr();

    m.import_module("os");
    m.from_import("pathlib", "Path");
    m.from_import("dorv.settings", "IS_CONTAINERIZED");
    m.from_import("dorv.settings", "file_upload_dir");

    class_builder(m, "PathNotAvailable", {PyExc_Exception})
        .def("__init__", {"self", "path", "project_id"}, [](handle self, handle path, handle project_id) {
            std::string message = "Path " + text_of(path) + " isn't available for project " + text_of(project_id) + ".";
            borrow(PyExc_Exception).attr("__init__")(self, message);
        })
        .create_in_module();

    m.def("translate_path_from_user", {"path", "project_id"}, [module](handle path, handle project_id) {
        if (truthy(module.attr("IS_CONTAINERIZED"))) {
            return module.attr("translate_path_from_user_enterprise")(path, project_id);
        }
        return module.attr("translate_path_from_user_local")(path, project_id);
    });

    m.def("translate_path_from_user_enterprise", {"raw_path", "project_id"},
          [module](handle raw_path, handle project_id) {
              return translate_path_from_user_enterprise(module, raw_path, project_id);
          });

    m.def("translate_path_from_user_local", {"raw_path", "project_id"}, [module](handle raw_path, handle project_id) {
        return translate_path_from_user_local(module, raw_path, project_id);
    });

    m.def("_resolve_dir", {"path_to_resolve", "project_id"},
          [module](handle path_to_resolve, handle) { return resolve_dir(module, path_to_resolve); });
}
