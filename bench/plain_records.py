"""The operations of the back end's records and endpoints, in plain Python,
as functions over the very classes the native modules make (a second Django
model or view set of the same name cannot be declared): dorv.api.models
.project and .notebook, dorv.api.views.projects and .issues, and the issue
view of dorv.files.views.repobridge."""
import json
import os

from dorv import settings


def project_str(self):
    return "{} ({})".format(self.name, self.project_id)


def base_directory(self):
    if settings.IS_CONTAINERIZED:
        return settings.file_upload_dir(self.project_id)
    return self.default_directory


def is_user_authorized(self, user, Project):
    if self.owner == Project.GRANDFATHERED_OWNER:
        return True
    return self.owner == user.username


def project_created_post(created, instance, delete_path_async, **kwargs):
    if not settings.IS_CONTAINERIZED:
        return
    dir = instance.base_directory
    if created:
        os.makedirs(dir, exist_ok=True)
    elif instance.is_removed:
        delete_path_async(instance.project_id, dir)


def notebook_str(self):
    return "{} ({})".format(self.name, self.notebook_id)


def get_queryset(self, ProjectViewSet, Project):
    return super(ProjectViewSet, self).get_queryset().filter(
        owner__in=[Project.GRANDFATHERED_OWNER, self.request.user.username])


def issues_create(self, request, GitHubService, HttpResponse):
    requestPayload = json.loads(request.body.decode("utf-8"))
    githubService = GitHubService()
    result = githubService.createIssue(**requestPayload)
    return HttpResponse(result.text, content_type="application/json")


def github_issue(request, request_as_dict, get_required_body_param, create_issue, Response, HTTPExceptions):
    as_dict = request_as_dict(request)
    github_token = get_required_body_param("github_token", as_dict)
    issue_type = get_required_body_param("issue_type", as_dict)
    title = as_dict.get("title")
    body = as_dict.get("body")
    try:
        number = create_issue(github_token, issue_type, title, body)
        return Response({"Issue Number": number}, content_type="application/json")
    except ValueError as e:
        raise HTTPExceptions.BAD_REQUEST.with_content(e)
