// dorv.api.models.project: the soft-deletable record of a user's project,
// and the post-save receiver that keeps a project's upload directory in the
// containerised deployment.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

object project_str(handle self) {
    return call_method("{} ({})"_n, "format"_n, attr(self, "name"_n), attr(self, "project_id"_n));
}

object base_directory(handle self) {
    if (truthy(global("IS_CONTAINERIZED"_n))) return call(global("file_upload_dir"_n), attr(self, "project_id"_n));
    return attr(self, "default_directory"_n);
}

// Called through the class with a user name: no record, no class.
object get_default(handle owner) {
    object Project = global("Project"_n);
    object name = global("DEFAULT_PROJECT_NAME"_n);
    object owners = make_list({owner, attr(Project, "GRANDFATHERED_OWNER"_n)});
    object found = call_method(call_method(attr(Project, "available_objects"_n), "filter"_n, "name"_kw = name,
                                           "owner__in"_kw = owners),
                               "first"_n);
    if (!is_none(found)) return found;
    object directory = global("DEFAULT_PROJECT_DIR"_n);
    call_method(global("os"_n), "makedirs"_n, directory, "exist_ok"_kw = bool_(true));
    object project = call(Project, "name"_kw = name, "default_directory"_kw = directory, "owner"_kw = owner);
    call_method(project, "save"_n);
    return project;
}

bool is_user_authorized(handle self, handle user) {
    object owner = attr(self, "owner"_n);
    if (equal(owner, attr(global("Project"_n), "GRANDFATHERED_OWNER"_n))) return true;
    return equal(owner, attr(user, "username"_n));
}

object get_by_id(handle cls, handle id, handle user) {
    if (!truthy(id)) raise(PyExc_Exception, "no");
    object project = call_method(attr(cls, "available_objects"_n), "get"_n, "pk"_kw = id);
    if (truthy(call_method(project, "is_user_authorized"_n, user))) return project;
    return none();
}

// After every save of a Project: in the containerised deployment a new
// project gets its upload directory, and a removed one hands it on for
// removal.
void project_created_post(handle created, handle instance, dict /*kwargs*/) {
    if (!truthy(global("IS_CONTAINERIZED"_n))) return;
    object dir = attr(instance, "base_directory"_n);
    if (truthy(created)) {
        call_method(global("os"_n), "makedirs"_n, dir, "exist_ok"_kw = bool_(true));
    } else if (truthy(attr(instance, "is_removed"_n))) {
        call(global("delete_path_async"_n), attr(instance, "project_id"_n), dir);
    }
}

}  // namespace

QX_MODULE(project) {
    object models = m.from_import("django.db", "models");
    object post_save = m.from_import("django.db.models.signals", "post_save");
    object receiver = m.from_import("django.dispatch", "receiver");
    object SoftDeletableModel = m.from_import("model_utils.models", "SoftDeletableModel");
    m.import_module("os");
    m.from_import("dorv.settings", "IS_CONTAINERIZED");
    m.from_import("dorv.settings", "file_upload_dir");
    m.from_import("dorv.settings", "DEFAULT_PROJECT_NAME");
    m.from_import("dorv.settings", "DEFAULT_PROJECT_DIR");
    m.from_import("dorv.api.tasks", "delete_path_async");

    object Project =
        class_builder(m, "Project", {SoftDeletableModel})
            .member("project_id", call(attr(models, "AutoField"_n), "primary_key"_kw = bool_(true)))
            .member("name", call(attr(models, "CharField"_n), "max_length"_kw = int_(1000), "blank"_kw = bool_(false)))
            .member("default_directory",
                    call(attr(models, "CharField"_n), "max_length"_kw = int_(1000), "blank"_kw = bool_(true)))
            .member("created", call(attr(models, "DateTimeField"_n), "auto_now_add"_kw = bool_(true)))
            .member("updated", call(attr(models, "DateTimeField"_n), "auto_now"_kw = bool_(true)))
            .member("owner", call(attr(models, "CharField"_n), "max_length"_kw = int_(1000), "blank"_kw = bool_(false)))
            .member("GRANDFATHERED_OWNER", "any"_n)
            .def("__str__", {"self"}, project_str)
            .property("base_directory", base_directory)
            .def("get_default", {"owner"}, get_default)
            .def("is_user_authorized", {"self", "user"}, is_user_authorized)
            .def_classmethod("get_by_id", {"cls", "id", "user"}, get_by_id)
            .create_in_module();

    object receiver_of_saves = call(receiver, post_save, "sender"_kw = Project);
    m.set("project_created_post",
          call(receiver_of_saves, function("project_created_post", {"created", "instance", "**kwargs"},
                                           project_created_post)));
}
