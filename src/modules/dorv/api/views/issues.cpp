// dorv.api.views.issues: the REST endpoint that files an issue with the
// GitHub issue service and relays the service's answer.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

object create(handle /*self*/, handle request) {
    object text = call_method(attr(request, "body"_n), "decode"_n, "utf-8"_n);
    object requestPayload = call_method(global("json"_n), "loads"_n, text);
    object githubService = call(global("GitHubService"_n));
    object result = call_unpacked(attr(githubService, "createIssue"_n), tuple(), requestPayload);
    return call(global("HttpResponse"_n), attr(result, "text"_n), "content_type"_kw = "application/json"_n);
}

}  // namespace

QX_MODULE(issues) {
    m.from_import("django.http", "HttpResponse");
    object viewsets = m.from_import("rest_framework", "viewsets");
    m.import_module("json");
    m.from_import("dorv.api.services", "GitHubService");

    class_builder(m, "IssuesViewSet", {attr(viewsets, "ViewSet"_n)})
        .def("create", {"self", "request"}, create)
        .create_in_module();
}
