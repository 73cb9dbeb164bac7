// dorv.api.views.issues: the REST endpoint that files an issue with the
// GitHub issue service and relays the service's answer.
#include "qx/runtime.hpp"

using namespace qx;
using namespace pybind11::literals;

QX_MODULE(issues) {
    dict globals = py::reinterpret_borrow<dict>(PyModule_GetDict(m.ptr().ptr()));

    m.set("HttpResponse", import_from("django.http", "HttpResponse"));
    object viewsets = import_from("rest_framework", "viewsets");
    m.set("viewsets", viewsets);
    m.set("json", import("json"));
    m.set("GitHubService", import_from("dorv.api.services", "GitHubService"));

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
