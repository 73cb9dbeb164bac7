"""Model archives: the ZIP and JSON form, reading back, errors, and writes that
never lose the archive they replace."""
import errno
import json
import logging
import math
import os
import shutil
import subprocess
import tempfile
import textwrap
import zipfile

import pytest

from conftest import PYTHON, TREE
from quillorandex.resources import graphpack

KEYS = ["datasetSettings", "graphSettings", "trainingSettings", "frontendSettings"]
LOGGER = "quillorandex.resources.graphpack"


@pytest.fixture
def access():
    return graphpack.ModelArchivesAccess()


@pytest.fixture
def extras(tmp_path):
    """Three files with distinct contents, in a folder of their own."""
    folder = tmp_path / "extras"
    folder.mkdir()
    files = {}
    for name, data in [("weights.bin", bytes(range(256)) * 3), ("notes.txt", "é\n".encode()), ("empty", b"")]:
        (folder / name).write_bytes(data)
        files[name] = (str(folder / name), data)
    return files


def members(path):
    with zipfile.ZipFile(path) as archive:
        return [(i.filename, i.compress_type) for i in archive.infolist()]


def model_json(path):
    with zipfile.ZipFile(path) as archive:
        return archive.read("model.json")


def success_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_write_with_only_a_path_holds_four_nulls(access, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    target = str(tmp_path / "model.zip")
    assert access.write(target) == target
    assert members(target) == [("model.json", zipfile.ZIP_STORED)]
    text = model_json(target).decode("utf-8")
    assert text == '{\n    "datasetSettings": null,\n    "graphSettings": null,\n    "trainingSettings": null,\n    "frontendSettings": null\n}'
    assert access.read(target) == (None, None, None, None)
    assert success_lines(caplog) == [f"Successfully wrote model to '{target}'", f"Successfully read model from '{target}'"]


SETTINGS = {
    "text": "plain / slash \"quoted\" back\\slash é 中 \U0001F600 \x00\x07\b\f\n\r\t\x1f\x7f",
    "numbers": [0, -3, 2.5, 1e-05, 1e300, 12345678901234567890, True, False, None],
    "nested": {"z": {}, "a": [], "m": [{"k": [1, [2, []]]}]},
    "order": {"b": 1, "a": 2, "c": 3},
}


def test_json_form_is_the_host_writer_with_indent_4(access, tmp_path):
    target = str(tmp_path / "model.zip")
    access.write(target, SETTINGS, ["graph"], {"epochs": 3}, "front")
    expected = json.dumps(
        {"datasetSettings": SETTINGS, "graphSettings": ["graph"], "trainingSettings": {"epochs": 3}, "frontendSettings": "front"},
        indent=4,
    )
    raw = model_json(target)
    assert raw == expected.encode("utf-8")
    text = raw.decode("ascii")  # pure ASCII
    assert ' \\u00e9 \\u4e2d \\ud83d\\ude00 \\u0000\\u0007\\b\\f\\n\\r\\t\\u001f\\u007f"' in text
    assert "plain / slash \\\"quoted\\\" back\\\\slash" in text
    assert '"z": {},\n            "a": [],' in text
    assert list(access.read(target)[0]["order"]) == ["b", "a", "c"]


def test_values_read_back_as_json_values(access, tmp_path):
    target = str(tmp_path / "model.zip")
    access.write(target, {"t": (1, "é", 2.5)}, [math.nan, math.inf, -math.inf], None, {"x": None})
    text = model_json(target).decode()
    assert "NaN,\n" in text and "Infinity,\n" in text and "-Infinity\n" in text
    dataset, graph, training, frontend = access.read(target)
    assert dataset == {"t": [1, "é", 2.5]}
    assert math.isnan(graph[0]) and graph[1:] == [math.inf, -math.inf]
    assert training is None and frontend == {"x": None}


def test_backslashes_become_slashes_in_opened_logged_and_returned_path(access, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    assert access.write("sub\\model.zip", {"a": 1}) == "sub/model.zip"
    assert (tmp_path / "sub" / "model.zip").is_file()
    assert access.read("sub\\model.zip")[0] == {"a": 1}
    assert success_lines(caplog) == ["Successfully wrote model to 'sub/model.zip'", "Successfully read model from 'sub/model.zip'"]


def test_extra_files_follow_model_json_in_mapping_order(access, tmp_path, extras):
    target = str(tmp_path / "model.zip")
    weights, notes, empty = extras["weights.bin"], extras["notes.txt"], extras["empty"]
    access.write(target, extra_paths={notes[0]: "docs/read me.txt", weights[0]: None, empty[0]: "e"})
    assert members(target) == [
        ("model.json", zipfile.ZIP_STORED),
        ("docs/read me.txt", zipfile.ZIP_STORED),
        ("weights.bin", zipfile.ZIP_STORED),
        ("e", zipfile.ZIP_STORED),
    ]
    with zipfile.ZipFile(target) as archive:
        assert archive.read("docs/read me.txt") == notes[1]
        assert archive.read("weights.bin") == weights[1]
        assert archive.read("e") == b""
    assert access.read(target) == (None, None, None, None)


@pytest.mark.parametrize("extra_paths", [None, {}])
def test_no_extra_files(access, tmp_path, extra_paths):
    target = str(tmp_path / "model.zip")
    access.write(target, extra_paths=extra_paths)
    assert [name for name, _ in members(target)] == ["model.json"]


def test_an_existing_archive_is_replaced_not_added_to(access, tmp_path, extras):
    target = str(tmp_path / "model.zip")
    access.write(target, {"v": 1}, extra_paths={extras["weights.bin"][0]: None})
    os.chmod(target, 0o640)
    access.write(target, {"v": 2}, extra_paths={extras["notes.txt"][0]: None})
    assert [name for name, _ in members(target)] == ["model.json", "notes.txt"]
    assert access.read(target)[0] == {"v": 2}
    assert os.stat(target).st_mode & 0o777 == 0o640  # the replaced archive's bits stay
    assert sorted(os.listdir(tmp_path)) == ["extras", "model.zip"]


def test_an_archive_reached_through_a_link_is_replaced_where_it_lies(access, tmp_path):
    real = tmp_path / "real.zip"
    link = tmp_path / "link.zip"
    access.write(str(real), {"v": 1})
    link.symlink_to(real)
    access.write(str(link), {"v": 2})
    assert link.is_symlink()
    assert access.read(str(real))[0] == {"v": 2}


@pytest.mark.parametrize("name", ["\u4e2d" * 83 + ".zip", "m" * 251 + ".zip"], ids=["wide-characters", "ascii"])
def test_an_archive_with_a_name_of_the_longest_length_is_written_and_replaced(access, tmp_path, name):
    target = str(tmp_path / name)
    assert len(os.fsencode(name)) in (253, 255)
    access.write(target, {"v": 1})
    access.write(target, {"v": 2})
    assert access.read(target)[0] == {"v": 2}
    assert os.listdir(tmp_path) == [name]


# Run as an ordinary user: the superuser may write any file.
READ_ONLY_ARCHIVE = textwrap.dedent("""
    import json, os
    from quillorandex.resources import graphpack
    access = graphpack.ModelArchivesAccess()
    access.write("model.zip", {"v": "old"})
    os.chmod("model.zip", 0o444)
    try:
        access.write("model.zip", {"v": "new"})
    except PermissionError as e:
        refused = [e.errno, e.filename]
    else:
        refused = None
    os.mkdir("folder.zip", 0o555)
    try:
        access.write("folder.zip")
    except IsADirectoryError:
        folder = "refused as a folder"
    print(json.dumps({"refused": refused, "kept": access.read("model.zip")[0], "folder": folder,
                      "files": sorted(os.listdir("."))}))
""")


NOBODY = 65534


def may_become(uid):
    """Whether a child can run as uid: in a user namespace that maps only
    root, changing to it fails with EINVAL; without the right, with EPERM."""
    try:
        subprocess.run(["/bin/true"], user=uid, check=True, timeout=30)
    except OSError as e:
        if e.errno in (errno.EINVAL, errno.EPERM):
            return False
        raise
    return True


@pytest.mark.timeout(60)
def test_an_archive_that_may_not_be_written_is_refused_and_kept():
    # Root may write any file: the child runs as an unprivileged user.
    user = None
    if os.geteuid() == 0:
        if not may_become(NOBODY):
            pytest.skip("this process cannot run a child as uid %d" % NOBODY)
        user = NOBODY
    folder = tempfile.mkdtemp(prefix="graphpack-")
    # The unprivileged child may not be able to reach the build tree (a
    # checkout under a private folder): it imports a copy of its own.
    tree_root = tempfile.mkdtemp(prefix="graphpack-tree-")
    try:
        os.chmod(folder, 0o777)
        os.chmod(tree_root, 0o755)
        tree = os.path.join(tree_root, "python")
        shutil.copytree(TREE, tree, ignore=shutil.ignore_patterns("__pycache__"))
        run = subprocess.run(
            [PYTHON, "-c", READ_ONLY_ARCHIVE], cwd=folder, env=dict(os.environ, PYTHONPATH=tree),
            user=user, capture_output=True, text=True, timeout=30,
        )
        assert run.returncode == 0, run.stderr
        seen = json.loads(run.stdout)
        assert seen == {"refused": [errno.EACCES, "model.zip"], "kept": {"v": "old"}, "folder": "refused as a folder",
                        "files": ["folder.zip", "model.zip"]}
    finally:
        shutil.rmtree(folder)
        shutil.rmtree(tree_root)


class Unserialisable:
    pass


def looping():
    d = {}
    d["self"] = d
    return d


@pytest.mark.parametrize(
    "arguments, error",
    [
        (lambda extras: {"extra_paths": {extras["weights.bin"][0]: None, "/no/such/file": None}}, FileNotFoundError),
        (lambda extras: {"extra_paths": {extras["weights.bin"][0]: None, os.path.dirname(extras["empty"][0]) + "/gone": "x"}}, FileNotFoundError),
        (lambda extras: {"dataset_settings": {"x": Unserialisable()}}, TypeError),
        (lambda extras: {"graph_spec": looping()}, ValueError),
        (lambda extras: {"training_settings": {("tuple", "key"): 1}}, TypeError),
    ],
    ids=["missing-extra-file", "missing-extra-file-after-others", "object", "circular", "tuple-key"],
)
def test_a_failed_write_leaves_the_previous_archive_and_no_temporary(access, tmp_path, extras, caplog, arguments, error):
    target = tmp_path / "model.zip"
    access.write(str(target), {"v": "old"}, extra_paths={extras["notes.txt"][0]: None})
    before = target.read_bytes()
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(error):
        access.write(str(target), {"v": "new"}, **arguments(extras))
    assert target.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["extras", "model.zip"]
    assert success_lines(caplog) == []


def test_a_failed_first_write_leaves_nothing(access, tmp_path):
    with pytest.raises(FileNotFoundError):
        access.write(str(tmp_path / "model.zip"), extra_paths={"/no/such/file": None})
    assert os.listdir(tmp_path) == []


def test_an_archive_in_a_missing_folder_fails_with_the_os_error(access, tmp_path):
    target = str(tmp_path / "missing" / "model.zip")
    with pytest.raises(FileNotFoundError) as caught:
        access.write(target)
    assert caught.value.filename == target
    assert os.listdir(tmp_path) == []


def test_an_archive_over_a_folder_fails_and_leaves_the_folder(access, tmp_path):
    (tmp_path / "model.zip").mkdir()
    with pytest.raises(IsADirectoryError):
        access.write(str(tmp_path / "model.zip"))
    assert os.listdir(tmp_path) == ["model.zip"] and os.listdir(tmp_path / "model.zip") == []


def foreign_archive(path, text, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("weights.bin", b"\x00" * 1000)
        archive.writestr("nested/model.json", "{}")
        archive.writestr(zipfile.ZipInfo("model.json"), text, compress_type=compression)
        archive.writestr("after.txt", "tail")


def test_an_archive_from_another_tool_reads_the_same(access, tmp_path):
    content = {"datasetSettings": {"a": [1]}, "graphSettings": {}, "trainingSettings": None, "frontendSettings": "é", "other": 1}
    path = str(tmp_path / "foreign.zip")
    foreign_archive(path, json.dumps(content, ensure_ascii=False))
    assert [i.compress_type for i in zipfile.ZipFile(path).infolist() if i.filename == "model.json"] == [zipfile.ZIP_DEFLATED]
    assert access.read(path) == ({"a": [1]}, {}, None, "é")


@pytest.mark.parametrize(
    "text, error, detail",
    [
        (b'{"datasetSettings": 1, "graphSettings": 2, "trainingSettings": 3}', KeyError, "frontendSettings"),
        (b'{"trainingSettings": 3}', KeyError, "datasetSettings"),
        (b'{"datasetSettings": 1, "trainingSettings": 3, "frontendSettings": 4}', KeyError, "graphSettings"),
        (b"[1, 2, 3, 4]", TypeError, None),
        (b'"text"', TypeError, None),
        (b"not json", json.JSONDecodeError, None),
        (b'{"datasetSettings": "\xff"}', UnicodeDecodeError, None),
    ],
    ids=["no-frontend", "no-dataset-first", "no-graph", "array", "string", "not-json", "not-utf8"],
)
def test_read_errors_of_model_json(access, tmp_path, caplog, text, error, detail):
    caplog.set_level(logging.INFO, logger=LOGGER)
    path = str(tmp_path / "bad.zip")
    foreign_archive(path, text)
    with pytest.raises(error) as caught:
        access.read(path)
    if detail is not None:
        assert caught.value.args == (detail,)
    assert success_lines(caplog) == []


def test_read_errors_of_the_file(access, tmp_path):
    with pytest.raises(FileNotFoundError):
        access.read(str(tmp_path / "missing.zip"))
    (tmp_path / "plain.zip").write_bytes(b"this is no archive" * 10)
    with pytest.raises(zipfile.BadZipFile):
        access.read(str(tmp_path / "plain.zip"))
    with zipfile.ZipFile(tmp_path / "other.zip", "w") as archive:
        archive.writestr("graph.json", "{}")
    with pytest.raises(KeyError):
        access.read(str(tmp_path / "other.zip"))
    with pytest.raises(IsADirectoryError):
        access.read(str(tmp_path))


def test_interface(access):
    import inspect

    assert graphpack.ModelArchivesAccess.__bases__ == (object,)
    assert [n for n in vars(graphpack.ModelArchivesAccess) if not n.startswith("__")] == ["read", "write"]
    assert str(inspect.signature(access.write)) == (
        "(archive_path, dataset_settings=None, graph_spec=None, training_settings=None, frontend_settings=None, extra_paths=None)"
    )
    assert str(inspect.signature(access.read)) == "(location)"
    assert graphpack.logger.name == "quillorandex.resources.graphpack"


# An archive that cannot be created fails as `zipfile.ZipFile(path, "w")`
# fails: the same error type, number, file name and text.
UNWRITABLE = {
    "missing-folder": lambda tmp_path: str(tmp_path / "missing" / "a.zip"),
    "folder": lambda tmp_path: (tmp_path / "a.zip").mkdir() or str(tmp_path / "a.zip"),
    "under-a-file": lambda tmp_path: (tmp_path / "file").write_text("x") and str(tmp_path / "file" / "a.zip"),
}


@pytest.mark.parametrize("make", UNWRITABLE.values(), ids=UNWRITABLE.keys())
def test_an_archive_that_cannot_be_created_fails_with_zipfiles_own_error(access, tmp_path, make):
    target = make(tmp_path)
    with pytest.raises(OSError) as by_zipfile:
        zipfile.ZipFile(target, "w")
    with pytest.raises(OSError) as by_write:
        access.write(target)
    mine, theirs = by_write.value, by_zipfile.value
    assert (type(mine), mine.errno, mine.filename, mine.filename2, str(mine)) == (
        type(theirs), theirs.errno, theirs.filename, theirs.filename2, str(theirs))
    assert " -> " not in str(mine)


@pytest.mark.timeout(30)
def test_a_fifo_is_written_into_not_replaced(access, tmp_path):
    import io
    import stat

    fifo = tmp_path / "pipe.zip"
    os.mkfifo(fifo)
    # The reading end is open before the write: a pipe that no one reads
    # drops what was written into it once the writer closes. The archive is
    # far smaller than the pipe's buffer, so the write never waits.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert access.write(str(fifo), {"v": 1}) == str(fifo)
        received = b""
        while chunk := os.read(reader, 1 << 16):
            received += chunk
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    with zipfile.ZipFile(io.BytesIO(received)) as archive:
        assert json.loads(archive.read("model.json"))["datasetSettings"] == {"v": 1}
    assert os.listdir(tmp_path) == ["pipe.zip"]


def test_a_device_node_is_written_into_not_replaced(access, tmp_path):
    import stat

    if os.geteuid() != 0:
        pytest.skip("making a device node needs the superuser")
    device = tmp_path / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the machine's null device
    except PermissionError:
        pytest.skip("this machine refuses device nodes")

    def outcome(write):
        try:
            write()
        except Exception as e:  # what ZipFile says of a device that forgets what it was given
            return type(e), str(e)
        return None

    model_json = json.dumps({"datasetSettings": {"v": 1}, "graphSettings": None, "trainingSettings": None,
                             "frontendSettings": None}, indent=4).encode("utf-8")

    def with_zipfile():
        with zipfile.ZipFile(str(device), "w") as archive:
            archive.writestr("model.json", model_json)

    assert outcome(lambda: access.write(str(device), {"v": 1})) == outcome(with_zipfile)
    assert stat.S_ISCHR(os.stat(device).st_mode) and os.stat(device).st_rdev == os.makedev(1, 3)
    assert os.listdir(tmp_path) == ["null"]
