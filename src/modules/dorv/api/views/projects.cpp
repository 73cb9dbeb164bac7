// dorv.api.views.projects: the REST endpoint of the project records. Every
// request acts only on the projects that its caller may use.
#include "qx/runtime.hpp"

#include <memory>

using namespace qx;
using namespace pybind11::literals;

namespace {

// super(ProjectViewSet, self): the class is known once it has been built.
object super_of(const std::shared_ptr<object>& cls, handle self) {
    static handle super_ = keep_alive(builtin("super"));
    return super_(*cls, self);
}

}  // namespace

QX_MODULE(projects) {
    dict globals = py::reinterpret_borrow<dict>(PyModule_GetDict(m.ptr().ptr()));

    object viewsets = import_from("rest_framework", "viewsets");
    m.set("viewsets", viewsets);
    object action = import_from("rest_framework.decorators", "action");
    m.set("action", action);
    m.set("Response", import_from("rest_framework.response", "Response"));
    object Project = import_from("dorv.api.models", "Project");
    m.set("Project", Project);
    object ProjectSerializer = import_from("dorv.api.serializers", "ProjectSerializer");
    m.set("ProjectSerializer", ProjectSerializer);
    m.set("protect_read_only_enterprise_field",
          import_from("dorv.files.views.util", "protect_read_only_enterprise_field"));
    m.set("ModelViewSet", import_from("dorv.api.views.models", "ModelViewSet"));
    m.set("IS_CONTAINERIZED", import_from("dorv.settings", "IS_CONTAINERIZED"));

    auto cls = std::make_shared<object>();
    class_builder builder(m, "ProjectViewSet", {viewsets.attr("ModelViewSet")});

    object default_ = function("default", {"self", "request"}, [globals](handle, handle request) {
        object found = globals["Project"].attr("get_default")(request.attr("user").attr("username"));
        return globals["Response"](globals["ProjectSerializer"](found).attr("data"));
    });
    set_qualname(default_, builder.qualname() + ".default");
    list methods;
    methods.append("GET");

    builder
        .member("queryset", Project.attr("available_objects")
                                .attr("filter")("is_removed"_a = false)
                                .attr("order_by")("-project_id"))
        .member("serializer_class", ProjectSerializer)
        // The record set of a request: the shared projects and the caller's
        // own, in the order of `queryset`.
        .def("get_queryset", {"self"},
             [cls, globals](handle self) {
                 list owners;
                 owners.append(globals["Project"].attr("GRANDFATHERED_OWNER"));
                 owners.append(self.attr("request").attr("user").attr("username"));
                 return super_of(cls, self).attr("get_queryset")().attr("filter")("owner__in"_a = owners);
             })
        .def("create", {"self", "request"},
             [cls, globals](handle self, handle request) {
                 object data = request.attr("data");
                 // A JSON body other than an object is left to the serializer,
                 // which refuses it.
                 static handle Mapping = keep_alive(import_from("collections.abc", "Mapping"));
                 if (PyObject_IsInstance(data.ptr(), Mapping.ptr()) == 1) {
                     // Form data comes as an immutable QueryDict.
                     object mutable_ = getattr_or_none(data, "_mutable");
                     const bool locked = mutable_.ptr() == Py_False;
                     if (locked) data.attr("_mutable") = true;
                     data["owner"] = request.attr("user").attr("username");
                     if (locked) data.attr("_mutable") = false;
                 }
                 globals["protect_read_only_enterprise_field"](request, "default_directory");
                 return super_of(cls, self).attr("create")(request);
             })
        .def("update", {"self", "request", "**kwargs"},
             [cls, globals](handle self, handle request, dict kwargs) {
                 globals["protect_read_only_enterprise_field"](request, "default_directory");
                 return super_of(cls, self).attr("update")(request, **kwargs);
             })
        .member("default", action("detail"_a = false, "methods"_a = methods)(default_));
    *cls = builder.create_in_module();
}
