// dorv.api.models.notebook: the soft-deletable record of a notebook of a
// project, which may point at a file link.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

object notebook_str(handle self) {
    return call_method("{} ({})"_n, "format"_n, attr(self, "name"_n), attr(self, "notebook_id"_n));
}

}  // namespace

QX_MODULE(notebook) {
    object models = m.from_import("django.db", "models");
    object SoftDeletableModel = m.from_import("model_utils.models", "SoftDeletableModel");
    object Project = m.from_import("dorv.api.models", "Project");
    object FileLink = m.from_import("dorv.api.models", "FileLink");

    class_builder(m, "Notebook", {SoftDeletableModel})
        .member("project", call(attr(models, "ForeignKey"_n), Project, "related_name"_kw = "notebooks"_n,
                                "on_delete"_kw = attr(models, "PROTECT"_n)))
        .member("filelink", call(attr(models, "ForeignKey"_n), FileLink, "related_name"_kw = "notebook"_n,
                                 "on_delete"_kw = attr(models, "SET_NULL"_n), "null"_kw = bool_(true)))
        .member("notebook_id", call(attr(models, "AutoField"_n), "primary_key"_kw = bool_(true)))
        .member("name", call(attr(models, "CharField"_n), "max_length"_kw = int_(1000), "blank"_kw = bool_(false)))
        .member("created", call(attr(models, "DateTimeField"_n), "auto_now_add"_kw = bool_(true)))
        .member("updated", call(attr(models, "DateTimeField"_n), "auto_now"_kw = bool_(true)))
        .def("__str__", {"self"}, notebook_str)
        .create_in_module();
}
