// quillorandex.reqscope: the caller context of one engine request.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// The JSON body, or None for a request that carries none. The web framework
// of this machine refuses get_json() on a request whose content type is not
// JSON; such a request names no project. A body that claims to be JSON but is
// not stays an error.
object json_body(handle request) {
    try {
        return request.attr("get_json")();
    } catch (error& e) {
        object is_json = getattr_or_none(request, "is_json");
        if (!is_json.is_none() && !truthy(is_json)) return none();
        throw;
    }
}

}  // namespace

QX_MODULE(reqscope) {
    handle module = m.ptr();

    class_builder(m, "CallContext", {reinterpret_cast<PyObject*>(&PyDict_Type)})
        .def_classmethod("from_flask_request", {"cls", "request"}, [](handle cls, handle request) {
            object environ = request.attr("environ");
            object claims = environ.attr("get")("auth_token");
            object user_email = none();
            object user_id = none();
            if (truthy(claims)) {
                user_email = claims.attr("get")("email");
                user_id = claims.attr("get")("sub");
            }
            dict context;
            context["auth_token"] = claims;
            context["auth_token_raw"] = environ.attr("get")("auth_token_raw");
            context["user_email"] = user_email;
            context["user_id"] = user_id;
            object body = json_body(request);
            if (truthy(body) && PyDict_Check(body.ptr())) {
                if (contains(body, str("project_id"))) context["project_id"] = body["project_id"];
                if (contains(body, str("projectId"))) context["project_id"] = body["projectId"];
            }
            return cls(context);
        })
        .def("push", {"self", "**additions"}, [module](handle self, dict additions) {
            dict entries = steal(PyDict_Copy(self.ptr()));
            entries.attr("update")(additions);
            return module.attr("CallContext")(entries);
        })
        .property("user_unique_id", [](handle self) -> object {
            object email = self.attr("get")("user_email");
            if (truthy(email)) return email;
            return self.attr("get")("user_id");
        })
        .create_in_module();
}
