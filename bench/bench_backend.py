"""The back end's records, endpoints and path translation."""
import os
import tempfile

from harness import Figure, loop, same
from fakes import Patch

MODULES = ["paths", "project", "notebook", "projects", "issues", "repobridge"]


def django_up():
    scratch = tempfile.mkdtemp(prefix="bench-dorv-")
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "dorv.settings")
    os.environ.setdefault("DORV_BASE_DIR", scratch)
    os.environ.setdefault("DORV_DATABASE", ":memory:")
    os.environ.setdefault("DORV_FILE_UPLOAD_ROOT", os.path.join(scratch, "uploads"))
    import django

    django.setup()
    return scratch


def paths_figures():
    import plain_paths
    from dorv.files import paths

    scratch = tempfile.mkdtemp(prefix="bench-paths-")
    uploads = lambda project_id: os.path.join(scratch, str(int(project_id)))  # noqa: E731
    local = Patch([paths, plain_paths], IS_CONTAINERIZED=False)
    enterprise = Patch([paths, plain_paths], IS_CONTAINERIZED=True, file_upload_dir=uploads)
    cases = ["data/train.csv", "~/data/x.csv", "/abs/file.csv"]
    inside = ["data/train.csv", os.path.join(scratch, "3", "a.csv")]

    def run_of(fn, inputs):
        def run(n):
            for _ in range(n):
                for path in inputs:
                    fn(path, 3)
        return run

    def check(inputs):
        def compare():
            same([paths.translate_path_from_user(p, 3) for p in inputs],
                 [plain_paths.translate_path_from_user(p, 3) for p in inputs])
        return compare

    return [
        Figure("paths", "translate_path_from_user, local deployment (relative, ~, absolute)",
               run_of(paths.translate_path_from_user, cases), run_of(plain_paths.translate_path_from_user, cases),
               check=check(cases), setup=local.setup, teardown=local.teardown),
        Figure("paths", "translate_path_from_user, containerised deployment (paths inside the folder)",
               run_of(paths.translate_path_from_user, inside), run_of(plain_paths.translate_path_from_user, inside),
               check=check(inside), setup=enterprise.setup, teardown=enterprise.teardown,
               note="makedirs, realpath and samefile (system calls) are most of both sides"),
    ]


class User:
    username = "alice"


class Request:
    user = User()


def records_figures():
    django_up()
    import plain_records
    from dorv.api.models import project as project_module
    from dorv.api.models.notebook import Notebook
    from dorv.api.models.project import Project

    project = Project(project_id=3, name="P", default_directory="/tmp/p", owner="alice")
    note = Notebook(notebook_id=4, name="N")
    user = User()
    removed = []
    patch = Patch([project_module], delete_path_async=lambda *a: removed.append(a))
    containerised = Patch([project_module, plain_records.settings], IS_CONTAINERIZED=True,
                          delete_path_async=lambda *a: removed.append(a))

    def native_ops(n):
        for _ in range(n):
            str(project)
            project.base_directory
            project.is_user_authorized(user)

    def plain_ops(n):
        for _ in range(n):
            plain_records.project_str(project)
            plain_records.base_directory(project)
            plain_records.is_user_authorized(project, user, Project)

    def check():
        same((str(project), project.base_directory, project.is_user_authorized(user), str(note)),
             (plain_records.project_str(project), plain_records.base_directory(project),
              plain_records.is_user_authorized(project, user, Project), plain_records.notebook_str(note)))

    receiver = project_module.project_created_post
    delete = removed.append

    def received(n):
        for _ in range(n):
            receiver(created=False, instance=project, sender=Project)

    def plain_received(n):
        for _ in range(n):
            plain_records.project_created_post(created=False, instance=project, sender=Project,
                                               delete_path_async=delete)

    return [
        Figure("project", "Project __str__ + base_directory + is_user_authorized", native_ops, plain_ops,
               check=check, setup=patch.setup, teardown=patch.teardown,
               note="plain side: the same steps as functions over the same Django instance"),
        Figure("project", "project_created_post of a saved, not removed project, containerised",
               received, plain_received, setup=containerised.setup, teardown=containerised.teardown),
        Figure("notebook", "Notebook __str__", loop(str, note), loop(plain_records.notebook_str, note)),
    ]


def views_figures():
    django_up()
    import plain_records
    from dorv.api.models.project import Project
    from dorv.api.views import issues, projects
    from dorv.files.views import repobridge

    view = projects.ProjectViewSet()
    view.request = Request()
    view.format_kwarg = None

    def check_queryset():
        same(str(view.get_queryset().query),
             str(plain_records.get_queryset(view, projects.ProjectViewSet, Project).query))

    class Answer:
        text = '{"number": 1}'

    class Service:
        def createIssue(self, title, body="", labels=None):
            return Answer

    class IssueRequest:
        body = b'{"title": "t", "body": "b"}'

    issues_patch = Patch([issues], GitHubService=Service)
    issue_view = issues.IssuesViewSet()
    from django.http import HttpResponse

    def check_issue():
        a = issue_view.create(IssueRequest())
        b = plain_records.issues_create(issue_view, IssueRequest(), Service, HttpResponse)
        same((a.content, a["Content-Type"]), (b.content, b["Content-Type"]))

    # The function inside @api_view's wrapper: the view's own work, without DRF's dispatch.
    handler = repobridge.github_issue.cls.post
    native_issue = next(c.cell_contents for c in handler.__closure__ if callable(c.cell_contents))

    class BodyRequest:
        data = {"github_token": "t", "issue_type": "bug", "title": "T", "body": "B"}

    from dorv.files.views.util import get_required_body_param, request_as_dict

    def create_issue(token, issue_type, title, body):
        return 7

    bridge_patch = Patch([repobridge], request_as_dict=request_as_dict,
                         get_required_body_param=get_required_body_param)
    from dorv.files.models import github
    github_patch = Patch([github], create_issue=create_issue)

    def plain_issue(request):
        return plain_records.github_issue(request, request_as_dict, get_required_body_param, github.create_issue,
                                          repobridge.Response, repobridge.HTTPExceptions)

    def check_bridge():
        same(native_issue(BodyRequest()).data, plain_issue(BodyRequest()).data)

    def both(*patches):
        return (lambda: [p.setup() for p in patches]), (lambda: [p.teardown() for p in reversed(patches)])

    bridge_setup, bridge_teardown = both(bridge_patch, github_patch)
    return [
        Figure("projects", "ProjectViewSet.get_queryset (query built, not run)",
               loop(view.get_queryset), lambda n: [plain_records.get_queryset(view, projects.ProjectViewSet, Project)
                                                   for _ in range(n)],
               check=check_queryset, note="Django's queryset filter is nearly all of both sides"),
        Figure("issues", "IssuesViewSet.create (stand-in service, Django's HttpResponse)",
               loop(issue_view.create, IssueRequest()),
               lambda n: [plain_records.issues_create(issue_view, IssueRequest(), Service, HttpResponse)
                          for _ in range(n)],
               check=check_issue, setup=issues_patch.setup, teardown=issues_patch.teardown),
        Figure("repobridge", "github_issue's own function (stand-in create_issue, DRF's Response)",
               loop(native_issue, BodyRequest()), loop(plain_issue, BodyRequest()), check=check_bridge,
               setup=bridge_setup, teardown=bridge_teardown),
    ]


def figures():
    return paths_figures() + records_figures() + views_figures()
