// dorv.api.views.issues: the REST endpoint that files an issue with the
// GitHub issue service and relays the service's answer.
#include "qx/runtime.hpp"

using namespace qx;
using namespace pybind11::literals;

QX_MODULE(issues) {
    dict globals = py::reinterpret_borrow<dict>(PyModule_GetDict(m.ptr().ptr()));

    m.from_import("django.http", "HttpResponse");
    object viewsets = m.from_import("rest_framework", "viewsets");
    m.import_module("json");
    m.from_import("dorv.api.services", "GitHubService");

    class_builder(m, "IssuesViewSet", {viewsets.attr("ViewSet")})
        .def("create", {"self", "request"},
             [globals](handle, handle request) {
                 object requestPayload = globals["json"].attr("loads")(request.attr("body").attr("decode")("utf-8"));
                 object githubService = globals["GitHubService"]();
                 object result = call_unpacked(githubService.attr("createIssue"), tuple(), requestPayload);
                 return globals["HttpResponse"](result.attr("text"), "content_type"_a = "application/json");
             })
        .create_in_module();
}
