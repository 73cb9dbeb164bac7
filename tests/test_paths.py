"""dorv.files.paths: user paths per deployment, on real folders."""
import ctypes
import ntpath
import os
import platform
import types

import pytest

from dorv.files import paths


@pytest.fixture
def uploads(tmp_path, monkeypatch):
    """Containerised deployment whose upload folders live under tmp_path/uploads."""
    root = tmp_path / "uploads"

    def file_upload_dir(project_id):
        return os.path.join(str(root), str(int(project_id)))

    monkeypatch.setattr(paths, "IS_CONTAINERIZED", True)
    monkeypatch.setattr(paths, "file_upload_dir", file_upload_dir)
    return root


@pytest.fixture
def local(tmp_path, monkeypatch):
    """Local deployment on this (non-Windows) machine, home at tmp_path/home."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(paths, "IS_CONTAINERIZED", False)

    def no_shell(*args):
        raise AssertionError("the Windows shell must not be asked here")

    monkeypatch.setattr(ctypes, "windll", types.SimpleNamespace(shell32=types.SimpleNamespace(SHGetFolderPathW=no_shell)),
                        raising=False)
    return str(home)


class FakeShell:
    """shell32 as the Windows rule reaches it: fills the buffer with a folder."""

    def __init__(self, folder):
        self.folder = folder
        self.calls = []

    def SHGetFolderPathW(self, hwnd, csidl, token, flags, buffer):
        self.calls.append((hwnd, csidl, token, flags, len(buffer), buffer.value))
        buffer.value = self.folder
        return 0


@pytest.fixture
def windows(monkeypatch):
    """The local deployment on a simulated Windows: the system name, its path
    rules, its home and a stand-in shell library."""
    shell = FakeShell(r"D:\Sync\Documents")
    home = r"C:\Users\me"

    class WindowsPath:
        @staticmethod
        def home():
            return home

    monkeypatch.setattr(platform, "system", lambda: "Windows")
    monkeypatch.setattr(paths, "os", types.SimpleNamespace(path=ntpath, makedirs=os.makedirs, sep="\\"))
    monkeypatch.setattr(paths, "Path", WindowsPath)
    monkeypatch.setenv("USERPROFILE", home)
    monkeypatch.setattr(paths, "IS_CONTAINERIZED", False)
    monkeypatch.setattr(ctypes, "windll", types.SimpleNamespace(shell32=shell), raising=False)
    return shell


def test_module_surface():
    assert paths.os is os
    assert paths.Path.__name__ == "Path"
    from dorv import settings

    assert paths.file_upload_dir is settings.file_upload_dir
    assert issubclass(paths.PathNotAvailable, Exception)
    e = paths.PathNotAvailable("a/b.csv", 7)
    assert str(e) == "Path a/b.csv isn't available for project 7."
    assert e.args == ("Path a/b.csv isn't available for project 7.",)
    assert not hasattr(e, "path") and not hasattr(e, "project_id")


# --- containerised deployment ---------------------------------------------


def test_relative_path_joins_upload_folder_and_makes_it(uploads):
    result = paths.translate_path_from_user("reports/a.csv", 1)
    assert result == os.path.join(str(uploads), "1", "reports/a.csv")
    assert (uploads / "1").is_dir()


def test_relative_path_is_returned_as_joined_not_normalised(uploads):
    assert paths.translate_path_from_user("a/./b/../c.csv", 1) == os.path.join(str(uploads), "1", "a/./b/../c.csv")


def test_empty_path_is_the_upload_folder_and_a_separator(uploads):
    assert paths.translate_path_from_user("", 2) == os.path.join(str(uploads), "2") + os.sep


@pytest.mark.parametrize("tail", ["", "/", "/x.csv", "//sub/./x.csv", "/sub/../x.csv"])
def test_absolute_path_inside_is_returned_as_typed(uploads, tail):
    typed = str(uploads) + "/1" + tail
    assert paths.translate_path_from_user(typed, 1) == typed


@pytest.mark.parametrize(
    "typed",
    [
        "../other/x.csv",
        "../10/x.csv",  # sibling whose name begins with the upload folder's name
        "a/../../x.csv",
        "{root}/10/x.csv",
        "{root}/1/../10/x.csv",
        "{root}/x.csv",
        "/etc/passwd",
        "..",
    ],
)
def test_paths_leaving_the_upload_folder_are_refused(uploads, typed):
    typed = typed.format(root=uploads)
    (uploads / "10").mkdir(parents=True)
    with pytest.raises(paths.PathNotAvailable) as caught:
        paths.translate_path_from_user(typed, 1)
    assert str(caught.value) == "Path %s isn't available for project 1." % typed
    assert (uploads / "1").is_dir()  # made before the path was looked at


def test_upload_folder_is_compared_as_a_folder_not_as_text(uploads, tmp_path):
    # The same folder reached through another spelling of its parent.
    (uploads / "1").mkdir(parents=True)
    alias = tmp_path / "alias"
    alias.symlink_to(uploads, target_is_directory=True)
    typed = str(alias) + "/1/x.csv"
    with pytest.raises(paths.PathNotAvailable):
        paths.translate_path_from_user(typed, 1)  # commonpath of the texts is not the folder


@pytest.mark.parametrize("through", ["link/x.csv", "link", "link/../x.csv", "{upload}/link/secret.txt"])
def test_link_inside_pointing_outside_is_refused(uploads, tmp_path, through):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("no")
    upload = uploads / "1"
    upload.mkdir(parents=True)
    (upload / "link").symlink_to(outside, target_is_directory=True)
    typed = through.format(upload=upload)
    with pytest.raises(paths.PathNotAvailable) as caught:
        paths.translate_path_from_user(typed, 1)
    assert typed in str(caught.value)


def test_link_inside_pointing_inside_is_accepted(uploads):
    upload = uploads / "1"
    (upload / "data").mkdir(parents=True)
    (upload / "alias").symlink_to(upload / "data", target_is_directory=True)
    assert paths.translate_path_from_user("alias/x.csv", 1) == os.path.join(str(upload), "alias/x.csv")


def test_upload_folder_that_is_itself_a_link_still_works(tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    linked = tmp_path / "linked"
    linked.symlink_to(real, target_is_directory=True)
    monkeypatch.setattr(paths, "IS_CONTAINERIZED", True)
    monkeypatch.setattr(paths, "file_upload_dir", lambda project_id: str(linked))
    assert paths.translate_path_from_user("x.csv", 1) == str(linked) + "/x.csv"
    assert paths.translate_path_from_user(str(linked) + "/x.csv", 1) == str(linked) + "/x.csv"


def test_errors_of_the_upload_folder_pass_unchanged(uploads, monkeypatch):
    uploads.mkdir()
    (uploads / "1").write_text("a file in the way")
    with pytest.raises(FileExistsError):
        paths.translate_path_from_user("x.csv", 1)

    def broken(project_id):
        raise LookupError("no folder for %r" % (project_id,))

    monkeypatch.setattr(paths, "file_upload_dir", broken)
    with pytest.raises(LookupError, match="no folder for 1"):
        paths.translate_path_from_user("x.csv", 1)


def test_value_that_is_not_a_path_fails_the_absolute_test(uploads):
    with pytest.raises(TypeError):
        paths.translate_path_from_user(123, 1)


def test_deployment_is_read_at_each_call(uploads, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert paths.translate_path_from_user("x.csv", 1) == os.path.join(str(uploads), "1", "x.csv")
    monkeypatch.setattr(paths, "IS_CONTAINERIZED", 0)
    assert paths.translate_path_from_user("x.csv", 1) == os.path.join(str(tmp_path), "x.csv")
    monkeypatch.setattr(paths, "IS_CONTAINERIZED", "yes")
    assert paths.translate_path_from_user("x.csv", 1) == os.path.join(str(uploads), "1", "x.csv")


# --- local deployment -------------------------------------------------------


@pytest.mark.parametrize(
    "typed, expected",
    [
        ("/data/~/x.csv", "/data/~/x.csv"),  # absolute: unchanged, no expansion
        ("/a/./b/../c", "/a/./b/../c"),  # absolute: no normalisation
        ("~/x.csv", "{home}/x.csv"),
        ("~/Documents/x.csv", "{home}/Documents/x.csv"),  # no shell call off Windows
        ("data/./x", "{home}/data/./x"),
        ("a/~/b", "{home}/a/~/b"),
        ("", "{home}/"),
    ],
)
def test_local_translation(local, typed, expected):
    assert paths.translate_path_from_user(typed, 5) == expected.format(home=local)
    assert paths.translate_path_from_user_local(typed, None) == expected.format(home=local)


def test_local_resolution_never_fails(local):
    assert paths._resolve_dir(5, 1) == ""
    assert paths._resolve_dir(None, 1) == ""
    assert paths._resolve_dir("~/x", 1) == local + "/x"
    # Step 1 of the translation stands outside that guard.
    with pytest.raises(TypeError):
        paths.translate_path_from_user_local(5, 1)


# --- local deployment on Windows (simulated) --------------------------------


@pytest.mark.parametrize("typed", ["~/Documents\\x.csv", "~\\Documents\\x.csv", "~/Documents/x.csv"])
def test_windows_documents_folder_comes_from_the_shell(windows, typed):
    assert paths.translate_path_from_user(typed, 1) == r"D:\Sync\Documents\x.csv"
    # owner 0, CSIDL_PERSONAL, token 0, flags 5, a zero-filled MAX_PATH buffer
    assert windows.calls == [(0, 5, 0, 5, 260, "")]


@pytest.mark.parametrize(
    "typed, expected",
    [
        ("~/proj", r"C:\Users\me\proj"),
        ("~\\proj/sub", r"C:\Users\me\proj\sub"),
        ("data/x", r"C:\Users\me\data\x"),
        ("a/~/b", r"C:\Users\me\a\~\b"),
        ("C:/Data/~/x", "C:/Data/~/x"),  # absolute: unchanged
    ],
)
def test_windows_other_paths(windows, typed, expected):
    assert paths.translate_path_from_user(typed, 1) == expected
    assert windows.calls == []


def test_windows_empty_shell_answer(windows):
    windows.folder = ""
    assert paths.translate_path_from_user("~/Documents/x.csv", 1) == "\\x.csv"


def test_windows_without_the_shell_falls_back_to_home(windows, monkeypatch):
    monkeypatch.delattr(ctypes, "windll")
    assert paths._resolve_dir("~/Documents/x.csv", 1) == ""
    assert paths.translate_path_from_user("~/Documents/x.csv", 1) == "C:\\Users\\me\\"
