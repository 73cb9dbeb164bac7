// dorv.api.models.notebook: the soft-deletable record of a notebook of a
// project, which may point at a file link.
#include "qx/runtime.hpp"

using namespace qx;
using namespace pybind11::literals;

QX_MODULE(notebook) {
    object models = m.from_import("django.db", "models");
    object SoftDeletableModel = m.from_import("model_utils.models", "SoftDeletableModel");
    object Project = m.from_import("dorv.api.models", "Project");
    object FileLink = m.from_import("dorv.api.models", "FileLink");

    class_builder(m, "Notebook", {SoftDeletableModel})
        .member("project", models.attr("ForeignKey")(Project, "related_name"_a = "notebooks",
                                                      "on_delete"_a = models.attr("PROTECT")))
        .member("filelink", models.attr("ForeignKey")(FileLink, "related_name"_a = "notebook",
                                                       "on_delete"_a = models.attr("SET_NULL"), "null"_a = true))
        .member("notebook_id", models.attr("AutoField")("primary_key"_a = true))
        .member("name", models.attr("CharField")("max_length"_a = 1000, "blank"_a = false))
        .member("created", models.attr("DateTimeField")("auto_now_add"_a = true))
        .member("updated", models.attr("DateTimeField")("auto_now"_a = true))
        .def("__str__", {"self"},
             [](handle self) { return str("{} ({})").format(self.attr("name"), self.attr("notebook_id")); })
        .create_in_module();
}
