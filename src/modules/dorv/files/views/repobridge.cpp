// dorv.files.views.repobridge: the REST views through which the front end
// exports a project to a GitHub repository, imports a repository into a
// folder and files an issue. The repository work itself is done by
// dorv.files.models.github; these views read the request, translate the
// export's data paths for the project, and turn the operations' errors into
// HTTP error answers.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// dorv.<dotted>, looked up through the package at each call.
object through_package(handle module, std::initializer_list<const char*> names) {
    object current = module.attr("dorv");
    for (const char* name : names) current = current.attr(name);
    return current;
}

object github_operation(handle module, const char* name) {
    return through_package(module, {"files", "models", "github", name});
}

// raise HTTPExceptions.<member>.with_content(content)
[[noreturn]] void raise_http(handle module, const char* member, handle content) {
    raise(module.attr("HTTPExceptions").attr(member).attr("with_content")(content));
}

object json_response(handle module, const dict& answer) {
    return module.attr("Response")(answer, py::arg("content_type") = "application/json");
}

object list_of(handle value) { return builtin("list")(value); }

// An error's own `message`, when it has one.
bool message_of(handle err, object& message) {
    PyObject* value = PyObject_GetAttrString(err.ptr(), "message");
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error();
        PyErr_Clear();
        return false;
    }
    message = steal(value);
    return true;
}

// except ValueError as e: 400 with the error; except UserError as e: 422
// with its message. Other errors return to the caller's own rules.
void answer_operation_error(handle module, const error& e) {
    if (matches(e, PyExc_ValueError)) {
        handling scope(e);
        raise_http(module, "BAD_REQUEST", e.value());
    }
    if (matches(e, module.attr("UserError"))) {
        handling scope(e);
        raise_http(module, "UNPROCESSABLE_ENTITY", e.value().attr("message"));
    }
}

object github_export(handle module, handle request) {
    object full_path = through_package(module, {"files", "views", "util", "get_path_param"})(request);
    object project_id = through_package(module, {"files", "views", "util", "get_project_from_request"})(request)
                            .attr("project_id");
    object as_dict = module.attr("request_as_dict")(request);

    object get_required_body_param = module.attr("get_required_body_param");
    object github_token = get_required_body_param("github_token", as_dict);
    object repo_name = get_required_body_param("repo_name", as_dict);
    object commit_message = get_required_body_param("commit_message", as_dict);

    object export_type = as_dict.attr("get")("export_type");
    bool include_trained = truthy(as_dict.attr("get")("include_trained_model"));
    object raw_data_paths = list_of(as_dict.attr("get")("data_path"));

    list data_paths;
    for (handle data_path : raw_data_paths) {
        data_paths.append(through_package(module, {"files", "paths", "translate_path_from_user"})(data_path, project_id));
    }

    try {
        object sha_and_url;
        if (equal(export_type, str("basic"))) {
            sha_and_url = github_operation(module, "export_repo_basic")(
                github_token, repo_name, full_path, include_trained, data_paths,
                py::arg("commit_message") = commit_message);
        } else if (equal(export_type, str("advanced"))) {
            object tensorfiles_list = list_of(as_dict.attr("get")("tensorfiles"));
            object datafiles_list = list_of(as_dict.attr("get")("datafiles"));
            sha_and_url = github_operation(module, "export_repo_advanced")(
                github_token, repo_name, full_path, tensorfiles_list, datafiles_list, data_paths,
                py::arg("commit_message") = commit_message);
        } else {
            raise_http(module, "BAD_REQUEST", str("Invaild github export type"));
        }
        dict answer;
        answer["sha"] = sha_and_url[int_(0)];
        answer["URL"] = sha_and_url[int_(1)];
        return json_response(module, answer);
    } catch (error& e) {
        answer_operation_error(module, e);
        throw;
    }
}

object github_import(handle module, handle request) {
    object path = through_package(module, {"files", "views", "util", "get_path_param"})(request);
    object url = module.attr("get_required_param")(request, "url");

    bool overwrite = false;
    try {
        overwrite = truthy(request.attr("query_params").attr("get")("overwrite"));
    } catch (...) {
        error err = current_error();
        handling scope(err);
        raise_http(module, "BAD_REQUEST", str("Overwrite isn't valid"));
    }

    try {
        github_operation(module, "import_repo")(path, url, py::arg("overwrite") = overwrite);
        dict answer;
        answer["path"] = path;
        return json_response(module, answer);
    } catch (error& e) {
        answer_operation_error(module, e);
        if (matches(e, PyExc_Exception)) {
            handling scope(e);
            object message;
            if (message_of(e.value(), message)) raise_http(module, "INTERNAL_SERVER_ERROR", message);
            raise_http(module, "INTERNAL_SERVER_ERROR", e.value());
        }
        throw;
    }
}

object github_issue(handle module, handle request) {
    object as_dict = module.attr("request_as_dict")(request);
    object get_required_body_param = module.attr("get_required_body_param");
    object github_token = get_required_body_param("github_token", as_dict);
    object issue_type = get_required_body_param("issue_type", as_dict);
    object title = as_dict.attr("get")("title");
    object body = as_dict.attr("get")("body");

    try {
        object number = github_operation(module, "create_issue")(github_token, issue_type, title, body);
        dict answer;
        answer["Issue Number"] = number;
        return json_response(module, answer);
    } catch (error& e) {
        if (matches(e, PyExc_ValueError)) {
            handling scope(e);
            raise_http(module, "BAD_REQUEST", e.value());
        }
        throw;
    }
}

// @api_view(["POST"]) over a native view.
template <typename View>
void post_view(module_ref& m, const char* name, View view) {
    handle module = m.ptr();
    object fn = function(name, {"request"}, [module, view](handle request) { return view(module, request); });
    list methods;
    methods.append("POST");
    m.set(name, m.attr("api_view")(methods)(fn));
}

}  // namespace

QX_MODULE(repobridge) {
    m.from_import("django_http_exceptions", "HTTPExceptions");
    m.from_import("rest_framework.decorators", "api_view");
    m.from_import("rest_framework.response", "Response");
    m.from_import("dorv.files.exceptions", "UserError");
    m.from_import("dorv.files.views.util", "get_required_param");
    m.from_import("dorv.files.views.util", "request_as_dict");
    m.from_import("dorv.files.views.util", "get_required_body_param");
    m.from_import("dorv.files.interfaces.github_issue", "CreateIssueAPI");
    m.import_module("dorv.files.paths");
    m.import_module("dorv.files.views.util");

    post_view(m, "github_export", github_export);
    post_view(m, "github_import", github_import);
    post_view(m, "github_issue", github_issue);
}
