// dorv.api.views.projects: the REST endpoint of the project records. Every
// request acts only on the projects that its caller may use.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// super(ProjectViewSet, self)
object super_of(handle self) { return call(builtin("super"), global("ProjectViewSet"_n), self); }

// The record set of a request: the shared projects and the caller's own, in
// the order of `queryset`.
object get_queryset(handle self) {
    object owners = make_list({attr(global("Project"_n), "GRANDFATHERED_OWNER"_n),
                               attr(attr(attr(self, "request"_n), "user"_n), "username"_n)});
    return call_method(call_method(super_of(self), "get_queryset"_n), "filter"_n, "owner__in"_kw = owners);
}

object create(handle self, handle request) {
    object data = attr(request, "data"_n);
    // A JSON body other than an object is left to the serializer, which
    // refuses it. (Qualified: argument lookup finds pybind11's isinstance too.)
    if (qx::isinstance(data, import_from("collections.abc", "Mapping"))) {
        // Form data comes as an immutable QueryDict.
        const bool locked = getattr_or_none(data, "_mutable"_n).is(bool_(false));
        if (locked) set_attr(data, "_mutable"_n, bool_(true));
        set_item(data, "owner"_n, attr(attr(request, "user"_n), "username"_n));
        if (locked) set_attr(data, "_mutable"_n, bool_(false));
    }
    call(global("protect_read_only_enterprise_field"_n), request, "default_directory"_n);
    return call_method(super_of(self), "create"_n, request);
}

object update(handle self, handle request, dict kwargs) {
    call(global("protect_read_only_enterprise_field"_n), request, "default_directory"_n);
    return call_unpacked(attr(super_of(self), "update"_n), make_tuple(request), kwargs);
}

object default_project(handle /*self*/, handle request) {
    object found = call_method(global("Project"_n), "get_default"_n, attr(attr(request, "user"_n), "username"_n));
    return call(global("Response"_n), attr(call(global("ProjectSerializer"_n), found), "data"_n));
}

}  // namespace

QX_MODULE(projects) {
    object viewsets = m.from_import("rest_framework", "viewsets");
    object action = m.from_import("rest_framework.decorators", "action");
    m.from_import("rest_framework.response", "Response");
    object Project = m.from_import("dorv.api.models", "Project");
    object ProjectSerializer = m.from_import("dorv.api.serializers", "ProjectSerializer");
    m.from_import("dorv.files.views.util", "protect_read_only_enterprise_field");
    m.from_import("dorv.api.views.models", "ModelViewSet");
    m.from_import("dorv.settings", "IS_CONTAINERIZED");

    class_builder builder(m, "ProjectViewSet", {attr(viewsets, "ModelViewSet"_n)});
    object default_ = builder.method("default", {"self", "request"}, default_project);
    object collection_get = call(action, "detail"_kw = bool_(false), "methods"_kw = make_list({"GET"_n}));

    builder
        .member("queryset", call_method(call_method(attr(Project, "available_objects"_n), "filter"_n,
                                                    "is_removed"_kw = bool_(false)),
                                        "order_by"_n, "-project_id"_n))
        .member("serializer_class", ProjectSerializer)
        .def("get_queryset", {"self"}, get_queryset)
        .def("create", {"self", "request"}, create)
        .def("update", {"self", "request", "**kwargs"}, update)
        .member("default", call(collection_get, default_))
        .create_in_module();
}
