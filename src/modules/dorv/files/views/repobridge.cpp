// dorv.files.views.repobridge: the REST views through which the front end
// exports a project to a GitHub repository, imports a repository into a
// folder and files an issue. The repository work itself is done by
// dorv.files.models.github; these views read the request, translate the
// export's data paths for the project, and turn the operations' errors into
// HTTP error answers.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// dorv.files.views.util, dorv.files.paths and dorv.files.models.github,
// looked up through the package at each call, as a dotted name in Python is.
object dorv_files() { return attr(global("dorv"_n), "files"_n); }
// Works because the module body below imports dorv.files.views.util by its dotted name, which
// binds the top package "dorv" and loads this submodule.
object views_util() { return attr(attr(dorv_files(), "views"_n), "util"_n); }
object paths() { return attr(dorv_files(), "paths"_n); }
object github() { return attr(attr(dorv_files(), "models"_n), "github"_n); }

// raise HTTPExceptions.<member>.with_content(content)
[[noreturn]] void raise_http(handle member, handle content) {
    // with_content builds the exception that is raised here, so control never returns to the
    // caller. Callers raise from within a `handling` scope when they answer a caught error, so
    // that the new error chains to it.
    raise(call_method(attr(global("HTTPExceptions"_n), member), "with_content"_n, content));
}

object json_response(handle answer) {
    return call(global("Response"_n), answer, "content_type"_kw = "application/json"_n);
}

object list_of(handle value) { return call(builtin("list"), value); }

// except ValueError as e: 400 with the error; except UserError as e: 422
// with its message. Other errors return to the caller's own rules.
void answer_operation_error(const error& e) {
    // ValueError is tested first, so an error that is both kinds gives 400. The content is the
    // exception object itself here, but only its message attribute for a UserError. When neither
    // matches, the function returns normally and the caller has to rethrow.
    if (matches(e, PyExc_ValueError)) {
        handling scope(e);
        raise_http("BAD_REQUEST"_n, exception_of(e));
    }
    if (matches(e, global("UserError"_n))) {
        handling scope(e);
        raise_http("UNPROCESSABLE_ENTITY"_n, attr(exception_of(e), "message"_n));
    }
}

// The request is read and the paths are translated before the try block, so errors from those
// steps leave the view as they were raised; only the export itself goes through
// answer_operation_error.
object github_export(handle request) {
    object full_path = call_method(views_util(), "get_path_param"_n, request);
    object project_id = attr(call_method(views_util(), "get_project_from_request"_n, request), "project_id"_n);
    object as_dict = call(global("request_as_dict"_n), request);

    object get_required_body_param = global("get_required_body_param"_n);
    object github_token = call(get_required_body_param, "github_token"_n, as_dict);
    object repo_name = call(get_required_body_param, "repo_name"_n, as_dict);
    object commit_message = call(get_required_body_param, "commit_message"_n, as_dict);

    // Read without being required: a missing type comes back as None, equals neither known name
    // and ends in the 400 branch below.
    object export_type = call_method(as_dict, "get"_n, "export_type"_n);
    // Used by the basic export only; a missing key counts as false.
    bool_ include_trained(truthy(call_method(as_dict, "get"_n, "include_trained_model"_n)));
    object raw_data_paths = list_of(call_method(as_dict, "get"_n, "data_path"_n));

    // Keeps the order of the request; an empty data_path list gives an empty list here.
    list data_paths;
    for (handle data_path : raw_data_paths) {
        object translated = call_method(paths(), "translate_path_from_user"_n, data_path, project_id);
        call_method(data_paths, "append"_n, translated);
    }

    try {
        object sha_and_url;
        if (equal(export_type, "basic"_n)) {
            sha_and_url = call_method(github(), "export_repo_basic"_n, github_token, repo_name, full_path,
                                      include_trained, data_paths, "commit_message"_kw = commit_message);
        } else if (equal(export_type, "advanced"_n)) {
            // These two keys are read only for an advanced export, so a basic request need not
            // carry them.
            object tensorfiles_list = list_of(call_method(as_dict, "get"_n, "tensorfiles"_n));
            object datafiles_list = list_of(call_method(as_dict, "get"_n, "datafiles"_n));
            sha_and_url = call_method(github(), "export_repo_advanced"_n, github_token, repo_name, full_path,
                                      tensorfiles_list, datafiles_list, data_paths,
                                      "commit_message"_kw = commit_message);
        } else {
            // Raised inside the try, so it passes through the catch below, which rethrows what is
            // neither a ValueError nor a UserError.
            raise_http("BAD_REQUEST"_n, "Invaild github export type"_n);
        }
        dict answer;
        // The export's result is read by position: ("abc", "u") becomes {"sha": "abc", "URL":
        // "u"}.
        set_item(answer, "sha"_n, item(sha_and_url, int_(0)));
        set_item(answer, "URL"_n, item(sha_and_url, int_(1)));
        return json_response(answer);
    } catch (error& e) {
        answer_operation_error(e);
        throw;
    }
}

object github_import(handle request) {
    object path = call_method(views_util(), "get_path_param"_n, request);
    object url = call(global("get_required_param"_n), request, "url"_n);

    bool overwrite = false;
    // This try covers only the reading of the flag, so a failure here gets its own 400 text and
    // cannot be mistaken for an import error. A missing flag leaves overwrite false.
    try {
        overwrite = truthy(call_method(attr(request, "query_params"_n), "get"_n, "overwrite"_n));
    } catch (error& err) {
        handling scope(err);
        raise_http("BAD_REQUEST"_n, "Overwrite isn't valid"_n);
    }

    try {
        // The return value is not used; the answer repeats the path taken from the request.
        call_method(github(), "import_repo"_n, path, url, "overwrite"_kw = bool_(overwrite));
        dict answer;
        set_item(answer, "path"_n, path);
        return json_response(answer);
    } catch (error& e) {
        // Must come before the Exception test below: ValueError and UserError are Exceptions too
        // and would otherwise be answered with 500 instead of 400 or 422.
        answer_operation_error(e);
        // Exit and interrupt signals are not Exceptions, so they skip this branch and are
        // rethrown.
        if (matches(e, PyExc_Exception)) {
            handling scope(e);
            object caught = exception_of(e);
            // Falls back to the exception itself when it has no message attribute.
            raise_http("INTERNAL_SERVER_ERROR"_n, getattr_or(caught, "message"_n, caught));
        }
        throw;
    }
}

object github_issue(handle request) {
    object as_dict = call(global("request_as_dict"_n), request);
    object get_required_body_param = global("get_required_body_param"_n);
    object github_token = call(get_required_body_param, "github_token"_n, as_dict);
    object issue_type = call(get_required_body_param, "issue_type"_n, as_dict);
    // Title and body are optional at this point: a missing one is handed to create_issue as None.
    object title = call_method(as_dict, "get"_n, "title"_n);
    object body = call_method(as_dict, "get"_n, "body"_n);

    try {
        object number = call_method(github(), "create_issue"_n, github_token, issue_type, title, body);
        dict answer;
        set_item(answer, "Issue Number"_n, number);
        return json_response(answer);
    } catch (error& e) {
        // Only ValueError is translated in this view; a UserError that is not also a ValueError is
        // rethrown, unlike in the export and import views.
        if (matches(e, PyExc_ValueError)) {
            handling scope(e);
            raise_http("BAD_REQUEST"_n, exception_of(e));
        }
        throw;
    }
}

// @api_view(["POST"])
object post_view(handle view) { return call(call(global("api_view"_n), make_list({"POST"_n})), view); }

}  // namespace

// The names bound here are the ones the views look up with global() on each request, so a name
// dropped from this list fails only when a view first needs it.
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

    // Has to follow the imports, since post_view looks up api_view at once. The module's name
    // holds the wrapped view, not the bare function.
    m.set("github_export", post_view(function("github_export", {"request"}, github_export)));
    m.set("github_import", post_view(function("github_import", {"request"}, github_import)));
    m.set("github_issue", post_view(function("github_issue", {"request"}, github_issue)));
}
