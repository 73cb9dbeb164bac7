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
        object is_json = getattr_or_none(request, "is_json"_n);
        if (!is_none(is_json) && !truthy(is_json)) return none();
        throw;
    }
}

// Any mapping body is read as a dict is (Flask itself always gives a dict);
// a body of another kind (an array, a text, a number) names no project.
bool is_mapping(handle body) {
    return isinstance<dict>(body) || isinstance(body, import_from("collections.abc", "Mapping"));
}

object from_flask_request(handle cls, handle request) {
    object environ = attr(request, "environ"_n);
    object claims = call_method(environ, "get"_n, "auth_token"_n);
    object user_email = none();
    object user_id = none();
    if (truthy(claims)) {
        user_email = call_method(claims, "get"_n, "email"_n);
        user_id = call_method(claims, "get"_n, "sub"_n);
    }
    dict context;
    set_item(context, "auth_token"_n, claims);
    set_item(context, "auth_token_raw"_n, call_method(environ, "get"_n, "auth_token_raw"_n));
    set_item(context, "user_email"_n, user_email);
    set_item(context, "user_id"_n, user_id);
    object body = json_body(request);
    if (truthy(body) && is_mapping(body)) {
        if (contains(body, "project_id"_n)) set_item(context, "project_id"_n, item(body, "project_id"_n));
        if (contains(body, "projectId"_n)) set_item(context, "project_id"_n, item(body, "projectId"_n));
    }
    return call(cls, context);
}

object push(handle self, dict additions) {
    dict entries;
    spread_into(entries, self);
    spread_into(entries, additions);
    return call(global("CallContext"_n), entries);
}

object user_unique_id(handle self) {
    object email = call_method(self, "get"_n, "user_email"_n);
    if (truthy(email)) return email;
    return call_method(self, "get"_n, "user_id"_n);
}

}  // namespace

QX_MODULE(reqscope) {
    object dict_type = builtin("dict");
    class_builder(m, "CallContext", {dict_type})
        .def_classmethod("from_flask_request", {"cls", "request"}, from_flask_request)
        .def("push", {"self", "**additions"}, push)
        .property("user_unique_id", user_unique_id)
        .create_in_module();
}
