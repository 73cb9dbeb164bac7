// dorv.api.models.project: the soft-deletable record of a user's project,
// and the post-save receiver that keeps a project's upload directory in the
// containerised deployment.
#include "qx/runtime.hpp"

using namespace qx;
using namespace pybind11::literals;

QX_MODULE(project) {
    // The module's globals: the operations read the settings and `Project`
    // from here at each call, as a Python function reads its globals.
    dict globals = py::reinterpret_borrow<dict>(PyModule_GetDict(m.ptr().ptr()));

    object models = m.from_import("django.db", "models");
    object post_save = m.from_import("django.db.models.signals", "post_save");
    object receiver = m.from_import("django.dispatch", "receiver");
    object SoftDeletableModel = m.from_import("model_utils.models", "SoftDeletableModel");
    m.import_module("os");
    for (const char* name : {"IS_CONTAINERIZED", "file_upload_dir", "DEFAULT_PROJECT_NAME", "DEFAULT_PROJECT_DIR"}) {
        m.from_import("dorv.settings", name);
    }
    m.from_import("dorv.api.tasks", "delete_path_async");

    object Project =
        class_builder(m, "Project", {SoftDeletableModel})
            .member("project_id", models.attr("AutoField")("primary_key"_a = true))
            .member("name", models.attr("CharField")("max_length"_a = 1000, "blank"_a = false))
            .member("default_directory", models.attr("CharField")("max_length"_a = 1000, "blank"_a = true))
            .member("created", models.attr("DateTimeField")("auto_now_add"_a = true))
            .member("updated", models.attr("DateTimeField")("auto_now"_a = true))
            .member("owner", models.attr("CharField")("max_length"_a = 1000, "blank"_a = false))
            .member("GRANDFATHERED_OWNER", str("any"))
            .def("__str__", {"self"},
                 [](handle self) { return str("{} ({})").format(self.attr("name"), self.attr("project_id")); })
            .property("base_directory",
                      [globals](handle self) -> object {
                          if (truthy(globals["IS_CONTAINERIZED"])) {
                              return globals["file_upload_dir"](self.attr("project_id"));
                          }
                          return self.attr("default_directory");
                      })
            // Called through the class with a user name: no record, no class.
            .def("get_default", {"owner"},
                 [globals](handle owner) -> object {
                     object Project = globals["Project"];
                     object name = globals["DEFAULT_PROJECT_NAME"];
                     list owners;
                     owners.append(owner);
                     owners.append(Project.attr("GRANDFATHERED_OWNER"));
                     object found = Project.attr("available_objects")
                                        .attr("filter")("name"_a = name, "owner__in"_a = owners)
                                        .attr("first")();
                     if (!is_none(found)) return found;
                     object directory = globals["DEFAULT_PROJECT_DIR"];
                     globals["os"].attr("makedirs")(directory, "exist_ok"_a = true);
                     object project = Project("name"_a = name, "default_directory"_a = directory, "owner"_a = owner);
                     project.attr("save")();
                     return project;
                 })
            .def("is_user_authorized", {"self", "user"},
                 [globals](handle self, handle user) {
                     object owner = self.attr("owner");
                     if (equal(owner, globals["Project"].attr("GRANDFATHERED_OWNER"))) return true;
                     return equal(owner, user.attr("username"));
                 })
            .def_classmethod("get_by_id", {"cls", "id", "user"},
                             [](handle cls, handle id, handle user) -> object {
                                 if (!truthy(id)) raise(PyExc_Exception, "no");
                                 object project = cls.attr("available_objects").attr("get")("pk"_a = id);
                                 if (truthy(project.attr("is_user_authorized")(user))) return project;
                                 return none();
                             })
            .create_in_module();

    // After every save of a Project: in the containerised deployment a new
    // project gets its upload directory, and a removed one hands it on for
    // removal.
    object project_created_post =
        function("project_created_post", {"created", "instance", "**kwargs"},
                 [globals](handle created, handle instance, dict) {
                     if (!truthy(globals["IS_CONTAINERIZED"])) return;
                     object dir = instance.attr("base_directory");
                     if (truthy(created)) {
                         globals["os"].attr("makedirs")(dir, "exist_ok"_a = true);
                     } else if (truthy(instance.attr("is_removed"))) {
                         globals["delete_path_async"](instance.attr("project_id"), dir);
                     }
                 });
    m.set("project_created_post", receiver(post_save, "sender"_a = Project)(project_created_post));
}
