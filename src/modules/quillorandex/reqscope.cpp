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
        return call_method(request, "get_json"_n);
    } catch (error& e) {
        if (!matches(e, PyExc_Exception)) throw;  // interrupts and exits are not a missing body
        object is_json = getattr_or_none(request, "is_json");
        if (!is_json.is_none() && !truthy(is_json)) return none();
        throw;
    }
}

// Any mapping body is read as a dict is (Flask itself always gives a dict);
// a body of another kind (an array, a text, a number) names no project.
bool is_mapping(handle body) {
    if (PyDict_Check(body.ptr())) return true;
    const int answer = PyObject_IsInstance(body.ptr(), import_from("collections.abc", "Mapping").ptr());
    if (answer < 0) throw error();
    return answer != 0;
}

}  // namespace

QX_MODULE(reqscope) {
    handle module = m.ptr();

    class_builder(m, "CallContext", {reinterpret_cast<PyObject*>(&PyDict_Type)})
        .def_classmethod("from_flask_request", {"cls", "request"}, [](handle cls, handle request) {
            object environ = request.attr("environ"_n);
            object claims = call_method(environ, "get"_n, "auth_token"_n);
            object user_email = none();
            object user_id = none();
            if (truthy(claims)) {
                user_email = call_method(claims, "get"_n, "email"_n);
                user_id = call_method(claims, "get"_n, "sub"_n);
            }
            dict context;
            context["auth_token"_n] = claims;
            context["auth_token_raw"_n] = call_method(environ, "get"_n, "auth_token_raw"_n);
            context["user_email"_n] = user_email;
            context["user_id"_n] = user_id;
            object body = json_body(request);
            if (truthy(body) && is_mapping(body)) {
                if (contains(body, "project_id"_n)) context["project_id"_n] = body["project_id"_n];
                if (contains(body, "projectId"_n)) context["project_id"_n] = body["projectId"_n];
            }
            return call(cls, context);
        })
        .def("push", {"self", "**additions"}, [module](handle self, dict additions) {
            object entries = steal(PyDict_Copy(self.ptr()));
            if (PyDict_Update(entries.ptr(), additions.ptr()) < 0) throw error();
            return call(module.attr("CallContext"_n), entries);
        })
        .property("user_unique_id", [](handle self) -> object {
            object email = call_method(self, "get"_n, "user_email"_n);
            if (truthy(email)) return email;
            return call_method(self, "get"_n, "user_id"_n);
        })
        .create_in_module();
}
