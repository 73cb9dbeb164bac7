// dorv.api.views.projects: the REST endpoint of the project records. Every
// request acts only on the projects that its caller may use.
#include "qx/runtime.hpp"

#include <memory>

using namespace qx;
using namespace pybind11::literals;

QX_MODULE(projects) {
    dict globals = py::reinterpret_borrow<dict>(PyModule_GetDict(m.ptr().ptr()));

    object viewsets = m.from_import("rest_framework", "viewsets");
    object action = m.from_import("rest_framework.decorators", "action");
    m.from_import("rest_framework.response", "Response");
    object Project = m.from_import("dorv.api.models", "Project");
    object ProjectSerializer = m.from_import("dorv.api.serializers", "ProjectSerializer");
    m.set("protect_read_only_enterprise_field",
          import_from("dorv.files.views.util", "protect_read_only_enterprise_field"));
    m.from_import("dorv.api.views.models", "ModelViewSet");
    m.from_import("dorv.settings", "IS_CONTAINERIZED");

    // super(ProjectViewSet, self): the class is known once it has been built.
    auto cls = std::make_shared<object>();
    auto super_of = [cls, super_ = builtin("super")](handle self) { return super_(*cls, self); };
    object Mapping = import_from("collections.abc", "Mapping");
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
             [super_of, globals](handle self) {
                 list owners;
                 owners.append(globals["Project"].attr("GRANDFATHERED_OWNER"));
                 owners.append(self.attr("request").attr("user").attr("username"));
                 return super_of(self).attr("get_queryset")().attr("filter")("owner__in"_a = owners);
             })
        .def("create", {"self", "request"},
             [super_of, globals, Mapping](handle self, handle request) {
                 object data = request.attr("data");
                 // A JSON body other than an object is left to the serializer,
                 // which refuses it.
                 const int is_mapping = PyObject_IsInstance(data.ptr(), Mapping.ptr());
                 if (is_mapping < 0) throw error();
                 if (is_mapping == 1) {
                     // Form data comes as an immutable QueryDict.
                     object mutable_ = getattr_or_none(data, "_mutable");
                     const bool locked = mutable_.ptr() == Py_False;
                     if (locked) data.attr("_mutable") = true;
                     data["owner"] = request.attr("user").attr("username");
                     if (locked) data.attr("_mutable") = false;
                 }
                 globals["protect_read_only_enterprise_field"](request, "default_directory");
                 return super_of(self).attr("create")(request);
             })
        .def("update", {"self", "request", "**kwargs"},
             [super_of, globals](handle self, handle request, dict kwargs) {
                 globals["protect_read_only_enterprise_field"](request, "default_directory");
                 return super_of(self).attr("update")(request, **kwargs);
             })
        .member("default", action("detail"_a = false, "methods"_a = methods)(default_));
    *cls = builder.create_in_module();
}
