"""The project and notebook records: real Django models on SQLite."""
import io
import os

import pytest
from djangotest import db, users  # noqa: F401

from django.core.management import call_command
from django.db.models import ProtectedError
from django.db.models.signals import post_save

import dorv.settings
from dorv.api import models as package
from dorv.api.models import FileLink, Notebook, Project
from dorv.api.models import notebook as notebook_module
from dorv.api.models import project as project_module


class Caller:
    def __init__(self, username):
        self.username = username


class Unread:
    """A user whose name must not be looked at."""

    @property
    def username(self):
        raise AssertionError("username read")


def make(owner="bob", name="P", **fields):
    project = Project(name=name, owner=owner, **fields)
    project.save()
    return project


def test_models_are_django_models_of_the_api_app():
    from model_utils.models import SoftDeletableModel

    assert Project.__bases__ == (SoftDeletableModel,) and Notebook.__bases__ == (SoftDeletableModel,)
    assert Project._meta.app_label == Notebook._meta.app_label == "api"
    assert Project.__module__ == "dorv.api.models.project"
    assert [f.name for f in Project._meta.local_fields] == [
        "is_removed", "project_id", "name", "default_directory", "created", "updated", "owner"]
    assert [f.name for f in Notebook._meta.local_fields] == [
        "is_removed", "project", "filelink", "notebook_id", "name", "created", "updated"]
    assert Project._meta.pk.name == "project_id" and Notebook._meta.pk.name == "notebook_id"
    assert Project.GRANDFATHERED_OWNER == "any"
    # The package and the notebook module hand out the same record class.
    assert package.Project is project_module.Project is notebook_module.Project
    assert notebook_module.FileLink is FileLink


def test_migrations_are_up_to_date(db):
    out = io.StringIO()
    call_command("makemigrations", "api", "--check", "--dry-run", stdout=out)
    assert "No changes detected" in out.getvalue()


def test_text_forms(db):
    project = make(name="Default", project_id=3)
    assert str(project) == "Default (3)"
    notebook = Notebook.available_objects.create(project=project, name="nb")
    assert str(notebook) == "nb (%d)" % notebook.notebook_id


def test_receiver_is_bound_to_project_saves_only():
    live = [r() for _, r in post_save.receivers]
    assert project_module.project_created_post in live
    assert post_save.has_listeners(Project) and not post_save.has_listeners(Notebook)


# --- get_default ---------------------------------------------------------------

@pytest.mark.parametrize("own_id, shared_id, expected", [(7, 2, "any"), (2, 7, "bob")])
def test_get_default_lowest_id_wins(db, own_id, shared_id, expected):
    name = dorv.settings.DEFAULT_PROJECT_NAME
    make(owner="bob", name=name, project_id=own_id)
    make(owner="any", name=name, project_id=shared_id)
    make(owner="alice", name=name, project_id=1)
    assert Project.get_default("bob").owner == expected


@pytest.mark.parametrize("setup", ["removed", "others", "other-name"])
def test_get_default_creates_once(db, tmp_path, monkeypatch, setup):
    directory = tmp_path / "deep" / "Default"
    monkeypatch.setattr(project_module, "DEFAULT_PROJECT_DIR", str(directory))
    name = dorv.settings.DEFAULT_PROJECT_NAME
    if setup == "removed":
        make(owner="bob", name=name).delete()
    elif setup == "others":
        make(owner="alice", name=name)
    else:
        make(owner="bob", name="not the default")
    found = Project.get_default("bob")
    assert (found.name, found.owner, found.default_directory) == (name, "bob", str(directory))
    assert found.project_id is not None and directory.is_dir()
    assert Project.get_default("bob").project_id == found.project_id
    assert Project.available_objects.filter(name=name, owner="bob").count() == 1


def test_get_default_with_a_file_in_the_way(db, tmp_path, monkeypatch):
    blocker = tmp_path / "Default"
    blocker.write_text("x")
    monkeypatch.setattr(project_module, "DEFAULT_PROJECT_DIR", str(blocker))
    with pytest.raises(FileExistsError):
        Project.get_default("bob")
    assert not Project.all_objects.exists()
    # An existing directory is accepted.
    monkeypatch.setattr(project_module, "DEFAULT_PROJECT_DIR", str(tmp_path))
    assert Project.get_default("bob").default_directory == str(tmp_path)


# --- access -------------------------------------------------------------------

@pytest.mark.parametrize("owner, username, expected", [
    ("alice", "alice", True),
    ("alice", "Alice", False),
    ("alice", "bob", False),
    ("alice", "", False),
])
def test_is_user_authorized(owner, username, expected):
    assert Project(name="P", owner=owner).is_user_authorized(Caller(username)) is expected


def test_shared_project_is_authorized_without_reading_the_user():
    assert Project(name="P", owner="any").is_user_authorized(Unread()) is True


@pytest.mark.parametrize("bad", [None, 0, ""])
def test_get_by_id_refuses_a_false_id(bad):
    with pytest.raises(Exception, match="^no$") as info:
        Project.get_by_id(bad, Caller("bob"))
    assert type(info.value) is Exception


def test_get_by_id(db):
    mine, theirs, gone = make("bob"), make("alice"), make("bob")
    gone.delete()
    assert Project.get_by_id(mine.project_id, Caller("bob")) == mine
    assert Project.get_by_id(str(mine.project_id), Caller("bob")) == mine
    assert Project.get_by_id(theirs.project_id, Caller("bob")) is None
    for missing in (gone.project_id, 9999):
        with pytest.raises(Project.DoesNotExist):
            Project.get_by_id(missing, Caller("bob"))


def test_soft_delete_keeps_the_row(db):
    project = make()
    project.delete()
    assert Project.all_objects.get(pk=project.project_id).is_removed
    assert not Project.available_objects.filter(pk=project.project_id).exists()


# --- deployment modes -----------------------------------------------------------

@pytest.fixture
def deleted(monkeypatch):
    """Records every hand-over to the removal task, which then runs for real."""
    calls = []
    real = project_module.delete_path_async

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(project_module, "delete_path_async", record)
    return calls


@pytest.fixture
def containerized(monkeypatch, tmp_path, deleted):
    root = tmp_path / "uploads"
    monkeypatch.setattr(project_module, "IS_CONTAINERIZED", True)
    monkeypatch.setattr(dorv.settings, "FILE_UPLOAD_ROOT", str(root))
    return root


def test_local_deployment_never_touches_the_disk(db, tmp_path, monkeypatch, deleted):
    monkeypatch.setattr(project_module, "IS_CONTAINERIZED", False)

    def no_upload_dir(project_id):
        raise AssertionError("file_upload_dir called")

    monkeypatch.setattr(project_module, "file_upload_dir", no_upload_dir)
    project = make(default_directory=str(tmp_path / "mine"))
    assert project.base_directory == str(tmp_path / "mine")
    assert make().base_directory == ""
    project.name = "renamed"
    project.save()
    project.delete()
    project.save()
    assert deleted == [] and list(tmp_path.iterdir()) == []


def test_containerized_life_of_a_project(db, containerized, deleted):
    project = make()
    directory = containerized / str(project.project_id)
    assert project.base_directory == str(directory) and directory.is_dir()
    (directory / "data.csv").write_text("a\n1\n")

    project.name = "renamed"
    project.save()
    assert deleted == []

    project.delete()
    assert deleted == [((project.project_id, str(directory)), {})]
    assert not directory.exists()

    project.save()  # a removed project hands its directory on at every save
    assert len(deleted) == 2

    project.is_removed = False  # restored: nothing made again
    project.save()
    assert len(deleted) == 2 and not directory.exists()


def test_containerized_insert_accepts_an_existing_directory(db, containerized):
    (containerized / "41").mkdir(parents=True)
    project = make(project_id=41)
    assert (containerized / "41").is_dir() and project.project_id == 41


def test_containerized_receiver_error_reaches_the_saver(db, containerized, monkeypatch):
    def broken(project_id):
        raise OSError("no upload dir")

    monkeypatch.setattr(project_module, "file_upload_dir", broken)
    project = Project(name="P", owner="bob")
    with pytest.raises(OSError, match="no upload dir"):
        project.save()
    assert Project.available_objects.filter(pk=project.project_id).exists()


def test_removal_task_refuses_paths_outside_the_upload_root(containerized, tmp_path):
    from dorv.api.tasks import delete_path_async

    outside = tmp_path / "precious"
    outside.mkdir()
    with pytest.raises(ValueError):
        delete_path_async(1, str(outside))
    with pytest.raises(ValueError):
        delete_path_async(1, str(containerized / ".." / "precious"))
    assert outside.is_dir()


# --- notebooks ------------------------------------------------------------------

def test_notebook_references(db):
    project = make()
    link = FileLink.objects.create(path="/data/a.ipynb")
    notebook = Notebook.available_objects.create(project=project, filelink=link, name="nb")
    assert list(project.notebooks.all()) == [notebook]
    assert list(link.notebook.all()) == [notebook]

    link.delete()
    notebook.refresh_from_db()
    assert notebook.filelink is None

    notebook.delete()  # soft: the row stays and still protects the project
    assert Notebook.all_objects.filter(pk=notebook.notebook_id).exists()
    with pytest.raises(ProtectedError):
        project.delete(soft=False)
    project.delete()
    assert Project.all_objects.get(pk=project.project_id).is_removed


def test_setting_names_are_held_by_the_module():
    for name in ("IS_CONTAINERIZED", "file_upload_dir", "DEFAULT_PROJECT_NAME", "DEFAULT_PROJECT_DIR"):
        assert getattr(project_module, name) == getattr(dorv.settings, name)
    assert os.path.isabs(dorv.settings.file_upload_dir(5))
    assert dorv.settings.file_upload_dir(5).endswith(os.sep + "5")
