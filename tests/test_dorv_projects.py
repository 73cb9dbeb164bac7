"""The projects endpoint, through DRF's test client and through the back
end's own server as two users reach it."""
import base64
import json
import urllib.error
import urllib.request

import pytest
from djangotest import Server, backend_env, client_as, db, manage, users  # noqa: F401

from rest_framework.exceptions import PermissionDenied

import dorv.settings
from dorv.api.models import Project
from dorv.api.models import project as project_module
from dorv.api.views import projects as projects_module
from dorv.api.views.projects import ProjectViewSet

LIST = "/api/projects/"
DEFAULT = "/api/projects/default/"


def one(project_id):
    return "/api/projects/%d/" % project_id


def make(owner, name="P", **fields):
    project = Project(name=name, owner=owner, **fields)
    project.save()
    return project


def snapshot(project_id):
    p = Project.all_objects.get(pk=project_id)
    return (p.name, p.owner, p.default_directory, p.is_removed, p.updated)


@pytest.fixture
def guard(monkeypatch):
    """Makes the deployment keep default_directory read-only."""
    monkeypatch.setattr(dorv.settings, "READ_ONLY_ENTERPRISE_FIELDS", ["default_directory"])


def test_view_set_shape():
    from rest_framework import viewsets
    from rest_framework.routers import DefaultRouter

    assert ProjectViewSet.__bases__ == (viewsets.ModelViewSet,)
    assert ProjectViewSet.serializer_class is projects_module.ProjectSerializer
    assert ProjectViewSet.default.detail is False and ProjectViewSet.default.mapping == {"get": "default"}
    assert [a.__name__ for a in ProjectViewSet.get_extra_actions()] == ["default"]
    router = DefaultRouter()
    router.register("projects", ProjectViewSet)
    assert {"project-list", "project-detail", "project-default"} <= {u.name for u in router.urls}


# --- create ---------------------------------------------------------------------

@pytest.mark.parametrize("fmt", ["json", "multipart"])
@pytest.mark.parametrize("claimed", [None, "alice", "any"])
def test_create_forces_the_caller_as_owner(client_as, fmt, claimed):
    body = {"name": "mine"}
    if claimed is not None:
        body["owner"] = claimed
    answer = client_as("bob").post(LIST, body, format=fmt)
    assert answer.status_code == 201, answer.content
    assert answer.json()["owner"] == "bob"
    assert Project.available_objects.get(pk=answer.json()["project_id"]).owner == "bob"


def test_guard_runs_after_the_owner_is_forced_and_its_error_ends_create(client_as, monkeypatch):
    seen = []

    def refuse(request, field):
        seen.append((dict(request.data), field))
        raise PermissionDenied("read-only here")

    monkeypatch.setattr(projects_module, "protect_read_only_enterprise_field", refuse)
    answer = client_as("bob").post(LIST, {"name": "x", "owner": "alice"}, format="json")
    assert answer.status_code == 403 and answer.json() == {"detail": "read-only here"}
    assert seen == [({"name": "x", "owner": "bob"}, "default_directory")]
    assert not Project.all_objects.exists()


def test_enterprise_guard_refuses_default_directory(client_as, guard):
    bob = client_as("bob")
    assert bob.post(LIST, {"name": "x", "default_directory": "/etc"}, format="json").status_code == 403
    assert not Project.all_objects.exists()
    created = bob.post(LIST, {"name": "x"}, format="json")
    assert created.status_code == 201
    pid = created.json()["project_id"]
    before = snapshot(pid)
    put = bob.put(one(pid), {"name": "y", "owner": "bob", "default_directory": "/etc"}, format="json")
    assert put.status_code == 403 and snapshot(pid) == before
    # A change that leaves the field alone goes through.
    assert bob.patch(one(pid), {"name": "y"}, format="json").status_code == 200


@pytest.mark.parametrize("body, fmt", [
    ({}, "json"),
    ({"name": ""}, "json"),
    ({"name": "x" * 1001}, "json"),
    ({"name": "x", "default_directory": "d" * 1001}, "json"),
    ([{"name": "x"}], "json"),
    ("just text", "json"),
])
def test_create_refuses_bad_data(client_as, body, fmt):
    answer = client_as("bob").post(LIST, body, format=fmt)
    assert answer.status_code == 400, answer.content
    assert not Project.all_objects.exists()


def test_unparsable_body_is_a_framework_error(client_as):
    answer = client_as("bob").post(LIST, b"{not json", content_type="application/json")
    assert answer.status_code == 400


# --- update -----------------------------------------------------------------------

def test_patch_name_only_keeps_the_owner(client_as, monkeypatch):
    calls = []
    real = projects_module.protect_read_only_enterprise_field
    monkeypatch.setattr(projects_module, "protect_read_only_enterprise_field",
                        lambda request, field: calls.append(field) or real(request, field))
    pid = make("bob").project_id
    answer = client_as("bob").patch(one(pid), {"name": "renamed"}, format="json")
    assert answer.status_code == 200 and answer.json()["name"] == "renamed"
    assert calls == ["default_directory"]
    assert Project.available_objects.get(pk=pid).owner == "bob"


def test_put_changes_the_project_but_never_hands_it_away(client_as):
    pid = make("bob").project_id
    answer = client_as("bob").put(one(pid), {"name": "n", "owner": "alice", "default_directory": "/d"},
                                  format="json")
    assert answer.status_code == 200
    stored = Project.available_objects.get(pk=pid)
    assert (stored.name, stored.default_directory, stored.owner) == ("n", "/d", "bob")


def test_put_refuses_bad_data(client_as):
    pid = make("bob").project_id
    before = snapshot(pid)
    assert client_as("bob").put(one(pid), {"name": ""}, format="json").status_code == 400
    assert snapshot(pid) == before


# --- record set of a request --------------------------------------------------------

def test_list_shows_own_and_shared_projects_newest_first(client_as):
    mine = make("bob", "b1")
    make("alice", "a1")
    shared = make("any", "s1")
    gone = make("bob", "b2")
    gone.delete()
    mine2 = make("bob", "b3")
    make("Bob", "case counts")
    listed = client_as("bob").get(LIST)
    assert listed.status_code == 200
    assert [p["project_id"] for p in listed.json()] == [mine2.project_id, shared.project_id, mine.project_id]
    assert [p["name"] for p in client_as("alice").get(LIST).json()] == ["s1", "a1"]


@pytest.mark.parametrize("method, body", [
    ("get", None),
    ("put", {"name": "stolen", "owner": "bob"}),
    ("patch", {"name": "stolen"}),
    ("delete", None),
])
def test_another_users_project_is_not_found(client_as, deleted, method, body):
    theirs = make("alice").project_id
    before = snapshot(theirs)
    answer = getattr(client_as("bob"), method)(one(theirs), body, format="json")
    assert answer.status_code == 404
    assert snapshot(theirs) == before and deleted == []
    assert client_as("alice").get(one(theirs)).status_code == 200


@pytest.mark.parametrize("path", ["/api/projects/9999/", "/api/projects/abc/", "/api/projects/-1/"])
def test_missing_project_is_not_found(client_as, path):
    assert client_as("bob").get(path).status_code == 404
    assert client_as("bob").delete(path).status_code == 404


def test_shared_project_is_reachable_by_everyone(client_as):
    pid = make("any").project_id
    for name in ("alice", "bob"):
        assert client_as(name).get(one(pid)).json()["owner"] == "any"


def test_callers_must_authenticate(db):
    from rest_framework.test import APIClient

    anonymous = APIClient()
    for path in (LIST, DEFAULT):
        assert anonymous.get(path).status_code in (401, 403)
    assert anonymous.post(LIST, {"name": "x"}, format="json").status_code in (401, 403)
    assert not Project.all_objects.exists()


# --- delete and default ------------------------------------------------------------

@pytest.fixture
def deleted(monkeypatch):
    calls = []
    real = project_module.delete_path_async
    monkeypatch.setattr(project_module, "delete_path_async",
                        lambda *args: calls.append(args) or real(*args))
    return calls


@pytest.fixture
def containerized(monkeypatch, tmp_path):
    root = tmp_path / "uploads"
    monkeypatch.setattr(project_module, "IS_CONTAINERIZED", True)
    monkeypatch.setattr(dorv.settings, "FILE_UPLOAD_ROOT", str(root))
    return root


@pytest.fixture
def default_dir(monkeypatch, tmp_path):
    directory = tmp_path / "Documents" / "Default"
    monkeypatch.setattr(project_module, "DEFAULT_PROJECT_DIR", str(directory))
    return directory


def test_delete_soft_deletes_and_hands_the_directory_on(client_as, containerized, deleted, default_dir):
    bob = client_as("bob")
    found = bob.get(DEFAULT).json()
    pid = found["project_id"]
    directory = containerized / str(pid)
    assert directory.is_dir()
    assert bob.delete(one(pid)).status_code == 204
    assert Project.all_objects.get(pk=pid).is_removed
    assert deleted == [(pid, str(directory))] and not directory.exists()
    assert pid not in [p["project_id"] for p in bob.get(LIST).json()]
    assert bob.get(one(pid)).status_code == 404
    again = bob.get(DEFAULT).json()
    assert again["project_id"] != pid and (containerized / str(again["project_id"])).is_dir()


def test_local_delete_touches_nothing(client_as, deleted, tmp_path, monkeypatch):
    monkeypatch.setattr(project_module, "IS_CONTAINERIZED", False)
    pid = client_as("bob").post(LIST, {"name": "x", "default_directory": str(tmp_path / "p")},
                                format="json").json()["project_id"]
    assert client_as("bob").delete(one(pid)).status_code == 204
    assert deleted == [] and list(tmp_path.iterdir()) == []


def test_default_is_created_once(client_as, default_dir):
    bob = client_as("bob")
    first = bob.get(DEFAULT)
    assert first.status_code == 200 and default_dir.is_dir()
    body = first.json()
    assert (body["name"], body["owner"], body["default_directory"]) == (
        dorv.settings.DEFAULT_PROJECT_NAME, "bob", str(default_dir))
    assert bob.get(DEFAULT).json()["project_id"] == body["project_id"]
    assert client_as("alice").get(DEFAULT).json()["project_id"] != body["project_id"]
    assert Project.available_objects.count() == 2


@pytest.mark.parametrize("own_first", [False, True])
def test_shared_default_competes_by_id(client_as, default_dir, own_first):
    name = dorv.settings.DEFAULT_PROJECT_NAME
    if own_first:
        own = make("bob", name)
    shared = make("any", name)
    if not own_first:
        own = make("bob", name)
    assert client_as("bob").get(DEFAULT).json()["project_id"] == (own if own_first else shared).project_id
    assert client_as("alice").get(DEFAULT).json()["project_id"] == shared.project_id


def test_default_passes_errors_on(client_as, tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    monkeypatch.setattr(project_module, "DEFAULT_PROJECT_DIR", str(blocker))
    with pytest.raises(FileExistsError):
        client_as("bob").get(DEFAULT)
    assert not Project.all_objects.exists()


# --- through the back end's own server ------------------------------------------------

class Http:
    def __init__(self, base, user):
        self.base = base
        self.auth = "Basic " + base64.b64encode(("%s:pw" % user).encode()).decode()

    def __call__(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Authorization", self.auth)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=20) as answer:
                text = answer.read()
                return answer.status, json.loads(text) if text else None
        except urllib.error.HTTPError as e:
            return e.code, None


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("backend")
    env = backend_env(base, IS_CONTAINERIZED="1", DORV_FILE_UPLOAD_ROOT=base / "uploads",
                      DORV_DEFAULT_PROJECT_DIR=base / "Documents" / "Default",
                      DORV_READ_ONLY_ENTERPRISE_FIELDS="default_directory", DORV_DEBUG="0")
    migrated = manage(env, "migrate", "--noinput")
    assert migrated.returncode == 0, migrated.stderr
    made = manage(env, "shell", "-c",
                  "from django.contrib.auth.models import User\n"
                  "for n in ('alice', 'bob'): User.objects.create_user(n, password='pw')")
    assert made.returncode == 0, made.stderr
    running = Server(env)
    yield running, base
    running.stop()


@pytest.mark.timeout(120)
def test_two_users_over_http(server):
    running, base = server
    alice, bob = Http(running.url, "alice"), Http(running.url, "bob")

    status, created = alice("POST", LIST, {"name": "alice's", "owner": "bob"})
    assert status == 201 and created["owner"] == "alice"
    pid = created["project_id"]
    directory = base / "uploads" / str(pid)
    assert directory.is_dir()

    assert bob("GET", LIST) == (200, [])
    for method, body in (("GET", None), ("PUT", {"name": "x", "owner": "bob"}), ("PATCH", {"name": "x"}),
                         ("DELETE", None)):
        assert bob(method, one(pid), body)[0] == 404
    assert alice("GET", one(pid)) == (200, created)

    assert alice("POST", LIST, {"name": "d", "default_directory": "/etc"})[0] == 403
    assert alice("PUT", one(pid), {"name": "d", "owner": "alice", "default_directory": "/etc"})[0] == 403
    assert alice("POST", LIST, {"name": "shared?", "owner": "any"})[1]["owner"] == "alice"
    assert alice("PATCH", one(pid), {"name": "renamed"})[1]["name"] == "renamed"
    assert alice("POST", LIST, {"name": ""})[0] == 400

    status, found = bob("GET", DEFAULT)
    assert status == 200 and found["owner"] == "bob" and (base / "Documents" / "Default").is_dir()
    assert bob("GET", DEFAULT)[1]["project_id"] == found["project_id"]

    assert alice("DELETE", one(pid))[0] == 204
    assert not directory.exists()
    assert [p["name"] for p in alice("GET", LIST)[1]] == ["shared?"]
    assert Http(running.url, "mallory")("GET", LIST)[0] in (401, 403)
