"""dorv.files.views.repobridge: the repository views through the REST test
client and over real HTTP, with their errors answered by the middleware."""
import json
import os

import pytest
import requests
from djangotest import Server, backend_env, client_as, db, manage, users  # noqa: F401

from django_http_exceptions import HTTPExceptions
from rest_framework.test import APIRequestFactory, force_authenticate

import dorv.files.models.github as github
import dorv.files.views.util as util
from dorv.api.models import Project
from dorv.files import paths
from dorv.files.exceptions import UserError
from dorv.files.views import repobridge

EXPORT = "/api/files/github/export"
IMPORT = "/api/files/github/import"
ISSUE = "/api/files/github/issue"


@pytest.fixture
def uploads(tmp_path, monkeypatch):
    """The containerised deployment, upload folders under tmp_path."""
    monkeypatch.setattr(paths, "IS_CONTAINERIZED", True)
    monkeypatch.setattr(paths, "file_upload_dir", lambda project_id: str(tmp_path / "uploads" / str(project_id)))
    return tmp_path / "uploads"


@pytest.fixture
def project(users):
    return Project.available_objects.create(name="P", owner="bob")


class Recorder:
    """Stands in for one repository operation: records its calls, then
    answers or raises what it was given."""

    def __init__(self, answer=None, error=None):
        self.answer = answer
        self.error = error
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.answer


@pytest.fixture
def ops(monkeypatch):
    """Every repository operation replaced by a recorder."""
    recorders = {
        "export_repo_basic": Recorder(("abc123", "https://github.com/bob/r")),
        "export_repo_advanced": Recorder(("def456", "https://github.com/bob/r")),
        "import_repo": Recorder("ignored"),
        "create_issue": Recorder(42),
    }
    for name, recorder in recorders.items():
        monkeypatch.setattr(github, name, recorder)
    return recorders


def export_body(**extra):
    body = {"github_token": "tok", "repo_name": "r", "commit_message": "first", "data_path": []}
    body.update(extra)
    return body


def post(client, url, body=None, **params):
    return client.post(url + "?" + "&".join("%s=%s" % kv for kv in params.items()), body, format="json")


def test_module_surface():
    from dorv.files.interfaces.github_issue import CreateIssueAPI
    from rest_framework.response import Response

    assert repobridge.HTTPExceptions is HTTPExceptions
    assert repobridge.Response is Response and repobridge.UserError is UserError
    assert repobridge.CreateIssueAPI is CreateIssueAPI
    assert repobridge.get_required_param is util.get_required_param
    assert repobridge.request_as_dict is util.request_as_dict
    assert repobridge.get_required_body_param is util.get_required_body_param
    import dorv

    assert repobridge.dorv is dorv
    for view in (repobridge.github_export, repobridge.github_import, repobridge.github_issue):
        assert sorted(view.cls.http_method_names) == ["options", "post"]


# --- export ---------------------------------------------------------------


@pytest.mark.parametrize("include, expected", [(None, False), (True, True), ("", False), (1, True)])
def test_basic_export(client_as, project, uploads, ops, include, expected):
    extra = {"export_type": "basic", "data_path": ["a.csv", "d/b.csv"]}
    if include is not None:
        extra["include_trained_model"] = include
    answer = post(client_as("bob"), EXPORT, export_body(**extra), path="/models/m1", project_id=project.project_id)
    assert answer.status_code == 200 and answer["Content-Type"] == "application/json"
    assert json.loads(answer.content) == {"sha": "abc123", "URL": "https://github.com/bob/r"}
    upload = str(uploads / str(project.project_id))
    assert ops["export_repo_basic"].calls == [
        (("tok", "r", "/models/m1", expected, [upload + "/a.csv", upload + "/d/b.csv"]), {"commit_message": "first"})
    ]
    assert ops["export_repo_advanced"].calls == []


def test_advanced_export(client_as, project, uploads, ops):
    body = export_body(export_type="advanced", include_trained_model=True, data_path=["x.csv"],
                       tensorfiles=["t1", "t2"], datafiles=["d1"])
    answer = post(client_as("bob"), EXPORT, body, path="m", project_id=project.project_id)
    assert json.loads(answer.content) == {"sha": "def456", "URL": "https://github.com/bob/r"}
    upload = str(uploads / str(project.project_id))
    assert ops["export_repo_advanced"].calls == [
        (("tok", "r", "m", ["t1", "t2"], ["d1"], [upload + "/x.csv"]), {"commit_message": "first"})
    ]


def test_export_with_no_data_paths_runs_with_an_empty_list(client_as, project, uploads, ops):
    post(client_as("bob"), EXPORT, export_body(export_type="basic"), path="m", project_id=project.project_id)
    assert ops["export_repo_basic"].calls[0][0][4] == []


def test_export_reads_the_members_in_order(client_as, project, uploads, ops, monkeypatch):
    order = []

    def spy(owner, name):
        real = getattr(owner, name)

        def call(*args, **kwargs):
            order.append((name,) + tuple(a for a in args if isinstance(a, str)))
            return real(*args, **kwargs)

        monkeypatch.setattr(owner, name, call)

    for name in ("get_path_param", "get_project_from_request"):
        spy(util, name)
    for name in ("request_as_dict", "get_required_body_param"):
        spy(repobridge, name)
    spy(paths, "translate_path_from_user")
    monkeypatch.setattr(github, "export_repo_basic", lambda *a, **k: order.append(("export",)) or ("s", "u"))

    post(client_as("bob"), EXPORT, export_body(export_type="basic", data_path=["b", "a"]), path="m",
         project_id=project.project_id)
    assert order == [
        ("get_path_param",),
        ("get_project_from_request",),
        ("request_as_dict",),
        ("get_required_body_param", "github_token"),
        ("get_required_body_param", "repo_name"),
        ("get_required_body_param", "commit_message"),
        ("translate_path_from_user", "b"),
        ("translate_path_from_user", "a"),
        ("export",),
    ]


@pytest.mark.parametrize("export_type", [None, "Basic", "ADVANCED", "", 1])
def test_unknown_export_type_is_400_after_the_paths_were_translated(client_as, project, uploads, ops, export_type,
                                                                    monkeypatch):
    translated = []
    real = paths.translate_path_from_user
    monkeypatch.setattr(paths, "translate_path_from_user", lambda p, pid: translated.append(p) or real(p, pid))
    extra = {"data_path": ["a.csv", "b.csv"]}
    if export_type is not None:
        extra["export_type"] = export_type
    answer = post(client_as("bob"), EXPORT, export_body(**extra), path="m", project_id=project.project_id)
    assert (answer.status_code, answer.content) == (400, b"Invaild github export type")
    assert translated == ["a.csv", "b.csv"]
    assert ops["export_repo_basic"].calls == ops["export_repo_advanced"].calls == []


def test_path_outside_the_project_stops_the_export_before_the_type_is_judged(client_as, project, uploads, ops):
    with pytest.raises(paths.PathNotAvailable, match=r"Path \.\./other\.csv isn't available for project"):
        post(client_as("bob"), EXPORT, export_body(export_type="nonsense", data_path=["ok.csv", "../other.csv"]),
             path="m", project_id=project.project_id)
    assert ops["export_repo_basic"].calls == []


@pytest.mark.parametrize("export_type", ["basic", "advanced"])
@pytest.mark.parametrize(
    "error, status, content",
    [
        (ValueError("Invalid repository name"), 400, b"Invalid repository name"),
        (UserError("The repository already exists"), 422, b"The repository already exists"),
    ],
)
def test_export_errors_become_answers(client_as, project, uploads, ops, export_type, error, status, content):
    ops["export_repo_" + export_type].error = error
    body = export_body(export_type=export_type, tensorfiles=[], datafiles=[])
    answer = post(client_as("bob"), EXPORT, body, path="m", project_id=project.project_id)
    assert (answer.status_code, answer.content) == (status, content)


def test_other_export_errors_pass_unchanged(client_as, project, uploads, ops):
    ops["export_repo_basic"].error = KeyError("boom")
    with pytest.raises(KeyError, match="boom"):
        post(client_as("bob"), EXPORT, export_body(export_type="basic"), path="m", project_id=project.project_id)
    # An advanced export without its file lists fails inside, with neither a
    # value error nor a user error.
    with pytest.raises(TypeError):
        post(client_as("bob"), EXPORT, export_body(export_type="advanced"), path="m", project_id=project.project_id)
    assert ops["export_repo_advanced"].calls == []


def test_export_request_errors_are_the_frameworks(client_as, project, uploads, ops):
    client = client_as("bob")
    answer = post(client, EXPORT, {"repo_name": "r"}, path="m", project_id=project.project_id)
    assert answer.status_code == 400 and "github_token" in answer.json()
    answer = post(client, EXPORT, export_body(), project_id=project.project_id)
    assert answer.status_code == 400 and "path" in answer.json()
    other = Project.available_objects.create(name="A", owner="alice")
    assert post(client, EXPORT, export_body(), path="m", project_id=other.project_id).status_code == 404
    with pytest.raises(TypeError):  # a missing "data_path" has no elements
        body = export_body(export_type="basic")
        del body["data_path"]
        post(client, EXPORT, body, path="m", project_id=project.project_id)


@pytest.mark.parametrize("url", [EXPORT, IMPORT, ISSUE])
@pytest.mark.parametrize("method", ["get", "put", "patch", "delete"])
def test_only_post_is_accepted(client_as, project, ops, url, method):
    answer = getattr(client_as("bob"), method)(url + "?path=m&url=u&project_id=%d" % project.project_id)
    assert answer.status_code == 405
    assert all(not r.calls for r in ops.values())


def test_the_views_need_a_caller(db, ops):
    from rest_framework.test import APIClient

    assert APIClient().post(ISSUE, {"github_token": "t", "issue_type": "bug"}, format="json").status_code in (401, 403)
    assert ops["create_issue"].calls == []


# --- import ---------------------------------------------------------------


@pytest.mark.parametrize("query, expected", [("", False), ("&overwrite=", False), ("&overwrite=false", True),
                                             ("&overwrite=0", True), ("&overwrite=1", True)])
def test_import(client_as, users, ops, query, expected):
    answer = client_as("bob").post(IMPORT + "?path=~/repos/x&url=https://github.com/a/b" + query)
    assert answer.status_code == 200 and answer["Content-Type"] == "application/json"
    assert json.loads(answer.content) == {"path": "~/repos/x"}  # not translated
    assert ops["import_repo"].calls == [(("~/repos/x", "https://github.com/a/b"), {"overwrite": expected})]


class NoMessage(Exception):
    pass


class WithMessage(Exception):
    def __init__(self, text):
        super().__init__("not this")
        self.message = text


@pytest.mark.parametrize(
    "error, status, content",
    [
        (ValueError("bad url"), 400, b"bad url"),
        (UserError("folder not empty"), 422, b"folder not empty"),
        (WithMessage("clone failed"), 500, b"clone failed"),
        (NoMessage("disk full"), 500, b"disk full"),
        (OSError(28, "No space left on device"), 500, b"[Errno 28] No space left on device"),
    ],
)
def test_import_errors_become_answers(client_as, users, ops, error, status, content):
    ops["import_repo"].error = error
    answer = client_as("bob").post(IMPORT + "?path=p&url=u")
    assert (answer.status_code, answer.content) == (status, content)


def test_import_needs_the_url(client_as, users, ops):
    answer = client_as("bob").post(IMPORT + "?path=p")
    assert answer.status_code == 400 and "url" in answer.json()
    assert ops["import_repo"].calls == []


def test_unreadable_overwrite_flag_is_400(users, ops):
    class Unreadable:
        def get(self, name, default=None):
            if name == "overwrite":
                raise RuntimeError("unreadable")
            return {"path": "p", "url": "u"}.get(name, default)

    request = APIRequestFactory().post(IMPORT + "?path=p&url=u")
    request.GET = Unreadable()
    force_authenticate(request, users["bob"])
    with pytest.raises(HTTPExceptions.BAD_REQUEST) as caught:
        repobridge.github_import(request)
    answer = caught.value.response
    assert (answer.status_code, answer.content) == (400, b"Overwrite isn't valid")
    assert isinstance(caught.value.__context__, RuntimeError)
    assert ops["import_repo"].calls == []


# --- issue ----------------------------------------------------------------


def test_issue(client_as, users, ops):
    answer = client_as("bob").post(ISSUE, {"github_token": "t", "issue_type": "bug"}, format="json")
    assert answer.status_code == 200 and answer["Content-Type"] == "application/json"
    assert json.loads(answer.content) == {"Issue Number": 42}
    assert ops["create_issue"].calls == [(("t", "bug", None, None), {})]

    body = {"github_token": "t", "issue_type": "feature", "title": "T", "body": "B"}
    client_as("bob").post(ISSUE, body, format="json")
    assert ops["create_issue"].calls[-1] == (("t", "feature", "T", "B"), {})


def test_issue_errors(client_as, users, ops):
    client = client_as("bob")
    answer = client.post(ISSUE, {"github_token": "t"}, format="json")
    assert answer.status_code == 400 and "issue_type" in answer.json()
    ops["create_issue"].error = ValueError("Unknown issue type")
    answer = client.post(ISSUE, {"github_token": "t", "issue_type": "x"}, format="json")
    assert (answer.status_code, answer.content) == (400, b"Unknown issue type")
    ops["create_issue"].error = UserError("not mapped here")
    with pytest.raises(UserError):
        client.post(ISSUE, {"github_token": "t", "issue_type": "x"}, format="json")


# --- over real HTTP -------------------------------------------------------


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("backend")
    env = backend_env(base, IS_CONTAINERIZED="1", DORV_FILE_UPLOAD_ROOT=base / "uploads", DORV_DEBUG="0")
    migrated = manage(env, "migrate", "--noinput")
    assert migrated.returncode == 0, migrated.stderr
    made = manage(env, "shell", "-c",
                  "from django.contrib.auth.models import User\n"
                  "from dorv.api.models import Project\n"
                  "User.objects.create_user('bob', password='pw')\n"
                  "print(Project.available_objects.create(name='P', owner='bob').project_id)")
    assert made.returncode == 0, made.stderr
    running = Server(env)
    try:
        yield running, base, int(made.stdout.split()[-1])
    finally:
        running.stop()


@pytest.mark.timeout(120)
def test_views_over_http(server):
    running, base, pid = server
    session = requests.Session()
    session.auth = ("bob", "pw")
    model = base / "models" / "m1"
    model.mkdir(parents=True)

    def call(route, body=None, **params):
        params.setdefault("project_id", pid)
        return session.post(running.url + route, params=params, json=body, timeout=20)

    answer = call(EXPORT, export_body(export_type="basic", data_path=["a.csv"]), path=str(model))
    assert answer.status_code == 200 and answer.headers["Content-Type"] == "application/json"
    assert set(answer.json()) == {"sha", "URL"} and answer.json()["URL"] == "https://github.com/r"
    assert (base / "uploads" / str(pid)).is_dir()

    answer = call(EXPORT, export_body(export_type="basic", data_path=["a.csv"]), path=str(base / "missing"))
    assert (answer.status_code, answer.text) == (422, "The folder %s doesn't exist" % (base / "missing"))
    answer = call(EXPORT, export_body(repo_name="a/b", export_type="advanced", tensorfiles=[], datafiles=[]),
                  path=str(model))
    assert (answer.status_code, answer.text) == (400, "Invalid repository name: 'a/b'")
    answer = call(EXPORT, export_body(export_type="basic ", data_path=["x.csv"]), path=str(model))
    assert (answer.status_code, answer.text) == (400, "Invaild github export type")
    answer = call(EXPORT, export_body(export_type="basic", data_path=["../../etc/passwd"]), path=str(model))
    assert answer.status_code == 500  # PathNotAvailable is left to the framework

    target = base / "imported"
    answer = call(IMPORT, path=str(target), url="https://github.com/a/b")
    assert (answer.status_code, answer.json()) == (200, {"path": str(target)}) and target.is_dir()
    (target / "README").write_text("x")
    assert call(IMPORT, path=str(target), url="https://github.com/a/b").status_code == 422
    assert call(IMPORT, path=str(target), url="https://github.com/a/b", overwrite="false").status_code == 200
    answer = call(IMPORT, path=str(target), url="ftp://elsewhere")
    assert (answer.status_code, answer.text) == (400, "Not a GitHub repository URL: ftp://elsewhere")

    answer = call(ISSUE, {"github_token": "t", "issue_type": "bug", "title": "T"})
    assert answer.status_code == 200 and answer.json() == {"Issue Number": 1}
    answer = call(ISSUE, {"github_token": "t", "issue_type": "wish"})
    assert (answer.status_code, answer.text) == (400, "Unknown issue type: 'wish'")

    assert session.get(running.url + ISSUE, timeout=20).status_code == 405
    assert requests.post(running.url + ISSUE, json={}, timeout=20).status_code in (401, 403)
