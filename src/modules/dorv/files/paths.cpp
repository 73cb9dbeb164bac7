// dorv.files.paths: turns a path that a user typed for a project into the
// path under which the back end reads or writes that file.
//
// Containerised deployment: a project's files live in its upload folder and a
// user path must stay inside it. Local deployment: absolute paths are used
// as they are, relative ones are taken from the user's home directory, with
// "~/Documents" understood on Windows.
//
// Stricter than the lexical test alone: the containerised test also resolves
// symbolic links, so that a link inside the upload folder cannot lead out.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Windows' MAX_PATH and the shell's folder id and flags for the Documents
// folder (CSIDL_PERSONAL).
constexpr int MAX_PATH = 260;
constexpr int CSIDL_PERSONAL = 5;
constexpr int SHGFP_FLAGS = 5;

object os_path() { return attr(global("os"_n), "path"_n); }

bool is_abs(handle path) { return truthy(call_method(os_path(), "isabs"_n, path)); }

// The deepest folder two paths share, compared by whole folder names; none
// when the platform cannot form one (other drives, absolute against relative).
object common_folder(handle a, handle b) {
    try {
        return call_method(os_path(), "commonpath"_n, make_tuple(a, b));
    } catch (error& e) {
        if (!matches(e, PyExc_ValueError)) throw;
        return none();
    }
}

// True when `common_base` is an existing folder and the very folder `upload_dir`.
bool is_upload_dir(handle common_base, handle upload_dir) {
    if (is_none(common_base)) return false;
    object path = os_path();
    if (!truthy(call_method(path, "isdir"_n, common_base))) return false;
    return truthy(call_method(path, "samefile"_n, common_base, upload_dir));
}

// Whether `candidate` stays inside `upload_dir`: once as written, with "."
// and ".." resolved, and once as the file system resolves it.
bool stays_inside(handle upload_dir, handle candidate) {
    object path = os_path();
    object normalised = call_method(path, "normpath"_n, candidate);
    if (!is_upload_dir(common_folder(normalised, upload_dir), upload_dir)) return false;
    object real_candidate = call_method(path, "realpath"_n, candidate);
    object real_upload_dir = call_method(path, "realpath"_n, upload_dir);
    return is_upload_dir(common_folder(real_candidate, real_upload_dir), upload_dir);
}

void path_not_available_init(handle self, handle path, handle project_id) {
    call_method(PyExc_Exception, "__init__"_n, self,
                concat({"Path "_n, formatted(path), " isn't available for project "_n, formatted(project_id), "."_n}));
}

object translate_path_from_user(handle path, handle project_id) {
    if (truthy(global("IS_CONTAINERIZED"_n))) {
        return call(global("translate_path_from_user_enterprise"_n), path, project_id);
    }
    return call(global("translate_path_from_user_local"_n), path, project_id);
}

object translate_path_from_user_enterprise(handle raw_path, handle project_id) {
    object upload_dir = call(global("file_upload_dir"_n), project_id);
    call_method(global("os"_n), "makedirs"_n, upload_dir, "exist_ok"_kw = bool_(true));

    object candidate = is_abs(raw_path) ? borrow(raw_path) : call_method(os_path(), "join"_n, upload_dir, raw_path);
    if (!stays_inside(upload_dir, candidate)) raise(call(global("PathNotAvailable"_n), raw_path, project_id));
    return candidate;
}

object translate_path_from_user_local(handle raw_path, handle project_id) {
    if (is_abs(raw_path)) return borrow(raw_path);
    object resolved = call(global("_resolve_dir"_n), raw_path, project_id);
    if (is_abs(resolved)) return resolved;
    return call_method(os_path(), "join"_n, call_method(global("Path"_n), "home"_n), resolved);
}

// The Windows rule: "~/Documents" (either slash) stands for the Documents
// folder the shell names; any other "~" path gets the user expansion.
object resolve_windows_path(handle input_path) {
    handle documents_slash = "~/Documents"_n;
    handle documents_backslash = "~\\Documents"_n;
    if (contains(input_path, documents_slash) || contains(input_path, documents_backslash)) {
        object ctypes = import("ctypes"_n);
        object buffer = call_method(ctypes, "create_unicode_buffer"_n, int_(MAX_PATH));
        call_method(attr(attr(ctypes, "windll"_n), "shell32"_n), "SHGetFolderPathW"_n, int_(0), int_(CSIDL_PERSONAL),
                    int_(0), int_(SHGFP_FLAGS), buffer);
        object folder = attr(buffer, "value"_n);
        object replaced = call_method(input_path, "replace"_n, documents_slash, folder);
        return call_method(replaced, "replace"_n, documents_backslash, folder);
    }
    if (contains(input_path, "~/"_n) || contains(input_path, "~\\"_n)) {
        return call_method(os_path(), "expanduser"_n, input_path);
    }
    return borrow(input_path);
}

object resolve_dir(handle path_to_resolve, handle /*project_id*/) {
    try {
        object system = call_method(call_method(import("platform"_n), "system"_n), "lower"_n);
        if (truthy(call_method(system, "startswith"_n, "win"_n))) {
            return call_method(os_path(), "normpath"_n, resolve_windows_path(path_to_resolve));
        }
        return call_method(os_path(), "expanduser"_n, path_to_resolve);
    } catch (error& e) {
        if (!matches(e, PyExc_Exception)) throw;
        return str("");
    }
}

}  // namespace

QX_MODULE(paths) {
    m.import_module("os");
    m.from_import("pathlib", "Path");
    m.from_import("dorv.settings", "IS_CONTAINERIZED");
    m.from_import("dorv.settings", "file_upload_dir");

    class_builder(m, "PathNotAvailable", {PyExc_Exception})
        .def("__init__", {"self", "path", "project_id"}, path_not_available_init)
        .create_in_module();

    m.def("translate_path_from_user", {"path", "project_id"}, translate_path_from_user);
    m.def("translate_path_from_user_enterprise", {"raw_path", "project_id"}, translate_path_from_user_enterprise);
    m.def("translate_path_from_user_local", {"raw_path", "project_id"}, translate_path_from_user_local);
    m.def("_resolve_dir", {"path_to_resolve", "project_id"}, resolve_dir);
}
