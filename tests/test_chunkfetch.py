"""dorv.files.utils.chunkfetch: chunked, cancellable downloads from a real
HTTP server on loopback."""
import gc
import os
import threading
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import plain_version
from dorv.files.utils import chunkfetch, subprocesses

CHUNK = 8192


def body_of(size):
    return bytes((i * 7 + 3) % 251 for i in range(size))


class Handler(BaseHTTPRequestHandler):
    """/bytes/N: N bytes with Content-Length; /nolength/N: N bytes ended by
    closing the connection; anything else: 404 with a text body."""

    def do_GET(self):
        self.server.requests.append(self.path)
        parts = self.path.split("?")[0].strip("/").split("/")
        if len(parts) >= 2 and parts[0] in ("bytes", "nolength") and parts[1].isdigit():
            body = body_of(int(parts[1]))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if parts[0] == "bytes":
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if parts[0] == "badlength":
            self.send_response(200)
            self.send_header("Content-Length", parts[1])
            self.end_headers()
            return
        text = b"no such file: " + self.path.encode() + b"\n"
        self.send_response(404)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.requests = []
    httpd.url = "http://127.0.0.1:%d" % httpd.server_address[1]
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield httpd
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join(timeout=10)


@pytest.fixture
def files(monkeypatch):
    """Records every file the module opens, and every sync it asks for."""
    opened = []
    synced = []
    real_fsync = os.fsync

    def recording_open(*args, **kwargs):
        f = open(*args, **kwargs)
        opened.append(f)
        return f

    def recording_fsync(fd):
        # Synced after the flush, while the file is still open.
        synced.append((fd, os.fstat(fd).st_size, [f.closed for f in opened]))
        real_fsync(fd)

    monkeypatch.setattr(chunkfetch, "open", recording_open, raising=False)
    monkeypatch.setattr(os, "fsync", recording_fsync)
    return types.SimpleNamespace(opened=opened, synced=synced)


def test_module_surface():
    import contextlib

    import requests

    assert chunkfetch.DOWNLOAD_CHUNK_SIZE == 8192
    assert chunkfetch.requests is requests and chunkfetch.os is os
    assert chunkfetch.contextmanager is contextlib.contextmanager
    assert chunkfetch.CanceledError is subprocesses.CanceledError
    assert chunkfetch.cancelable_sequence is subprocesses.cancelable_sequence
    e = chunkfetch.DownloadFailedError("http://h/x", 500, "oops")
    assert isinstance(e, Exception) and e.args == ("Download from http://h/x failed: status code 500\noops",)


@pytest.mark.timeout(30)
@pytest.mark.parametrize("size, expected", [(0, None), (8191, 1), (8192, 2), (8193, 2), (16384, 3)])
@pytest.mark.parametrize("route", ["bytes", "nolength"])
def test_complete_download(server, tmp_path, files, size, expected, route):
    dest = tmp_path / "dest" / "sub"
    file_path, chunk_count, written = chunkfetch.download("%s/%s/%d" % (server.url, route, size), str(dest))
    assert file_path == os.path.join(str(dest), str(size))
    assert chunk_count == (expected if route == "bytes" else None)
    assert not dest.exists()  # nothing on disk before the first pull

    chunks = list(written)
    body = body_of(size)
    assert b"".join(chunks) == body
    assert [len(c) for c in chunks] == [min(CHUNK, size - i) for i in range(0, size, CHUNK)]
    if size == 0:
        assert not dest.exists() and files.opened == []  # no chunk: no folder, no file
        return
    assert open(file_path, "rb").read() == body
    [f] = files.opened
    assert f.closed
    assert len(files.synced) == 1
    fd, size_at_sync, closed_at_sync = files.synced[0]
    assert size_at_sync == size and closed_at_sync == [False]


@pytest.mark.timeout(30)
def test_each_chunk_is_in_the_file_when_the_consumer_gets_it(server, tmp_path, files):
    file_path, _, written = chunkfetch.download(server.url + "/bytes/%d" % (3 * CHUNK + 5), str(tmp_path))
    for n, chunk in enumerate(written, 1):
        files.opened[0].flush()
        assert os.path.getsize(file_path) == min(n * CHUNK, 3 * CHUNK + 5)
        assert len(chunk) == min(CHUNK, 3 * CHUNK + 5 - (n - 1) * CHUNK)
    assert n == 4


@pytest.mark.timeout(30)
def test_failed_answer_raises_at_the_call(server, tmp_path):
    url = server.url + "/missing/file.csv"
    with pytest.raises(chunkfetch.DownloadFailedError) as caught:
        chunkfetch.download(url, str(tmp_path / "dest"))
    assert str(caught.value) == "Download from %s failed: status code 404\nno such file: /missing/file.csv\n" % url
    assert not (tmp_path / "dest").exists()


@pytest.mark.timeout(30)
@pytest.mark.parametrize("length, expected", [("abc", ValueError), ("-5", 1)])
def test_length_header_is_read_at_the_call(server, tmp_path, length, expected):
    url = server.url + "/badlength/" + length
    if expected is ValueError:
        with pytest.raises(ValueError):
            chunkfetch.download(url, str(tmp_path))
    else:
        assert chunkfetch.download(url, str(tmp_path))[1] == expected  # int(-5 / 8192) + 1
    assert server.requests == ["/badlength/" + length]


@pytest.mark.timeout(30)
def test_request_is_sent_at_the_call_and_an_unpulled_sequence_leaves_nothing(server, tmp_path):
    existing = tmp_path / "file.bin"
    existing.write_bytes(b"keep me")
    _, _, written = chunkfetch.download(server.url + "/bytes/100?name=file.bin", str(tmp_path / "new"))
    assert server.requests == ["/bytes/100?name=file.bin"]
    del written
    gc.collect()
    assert not (tmp_path / "new").exists()


@pytest.mark.timeout(30)
def test_existing_file_is_emptied_at_the_first_chunk_not_before(server, tmp_path):
    target = tmp_path / "20000"
    target.write_bytes(b"x" * 50000)
    _, _, written = chunkfetch.download(server.url + "/bytes/20000", str(tmp_path))
    assert target.read_bytes() == b"x" * 50000
    first = next(written)
    written.close()
    assert target.read_bytes() == first == body_of(20000)[:CHUNK]


@pytest.mark.parametrize(
    "tail, name",
    [
        ("/bytes/10?as=my file.bin", "10?as=my_file.bin"),  # blanks become "_", the query stays
        ("/bytes/10?a=%20b", "10?a=%20b"),  # nothing is decoded
    ],
)
@pytest.mark.timeout(30)
def test_file_name_comes_from_the_url(server, tmp_path, tail, name):
    file_path, _, written = chunkfetch.download(server.url + tail, str(tmp_path))
    assert file_path == os.path.join(str(tmp_path), name)
    assert list(written) == [body_of(10)]
    assert os.listdir(tmp_path) == [name]


def test_url_without_a_slash_names_the_whole_url(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(chunkfetch, "get_data_chunks", lambda url: seen.append(url) or (None, iter([b"ab"])))
    file_path, count, written = chunkfetch.download("file name.bin", str(tmp_path))
    assert (file_path, count, seen) == (os.path.join(str(tmp_path), "file_name.bin"), None, ["file name.bin"])
    assert list(written) == [b"ab"]


@pytest.mark.timeout(30)
def test_url_ending_in_a_slash_fails_opening_the_folder(server, tmp_path):
    dest = tmp_path / "dest"
    file_path, _, written = chunkfetch.download(server.url + "/bytes/10/", str(dest))
    assert file_path == str(dest) + os.sep
    with pytest.raises(IsADirectoryError):
        next(written)
    assert dest.is_dir()


@pytest.mark.timeout(30)
def test_empty_destination_fails_making_its_folder(server):
    file_path, _, written = chunkfetch.download(server.url + "/bytes/10", "")
    assert file_path == "10"
    with pytest.raises(FileNotFoundError):
        next(written)
    assert not os.path.exists("10")


@pytest.mark.timeout(30)
@pytest.mark.parametrize("tail", ["/bytes/..", "/bytes/.", "/bytes/%2e%2e/.."])
def test_names_that_leave_the_folder_are_refused_before_the_request(server, tmp_path, tail):
    with pytest.raises(ValueError, match="would leave the destination folder"):
        chunkfetch.download(server.url + tail, str(tmp_path / "dest"))
    assert server.requests == [] and not (tmp_path / "dest").exists()


@pytest.mark.timeout(30)
def test_names_holding_the_platform_separator_are_refused(server, tmp_path, monkeypatch):
    windows_like = types.SimpleNamespace(sep="\\", altsep="/", path=os.path, makedirs=os.makedirs, fsync=os.fsync)
    monkeypatch.setattr(chunkfetch, "os", windows_like)
    with pytest.raises(ValueError, match="would leave the destination folder"):
        chunkfetch.download(server.url + "/bytes/..\\..\\evil", str(tmp_path))
    assert server.requests == []
    _, _, written = chunkfetch.download(server.url + "/bytes/7", str(tmp_path))
    assert list(written) == [body_of(7)]


# --- cancellation ---------------------------------------------------------


@pytest.mark.timeout(30)
def test_cancel_before_the_first_pull(server, tmp_path, files):
    token = threading.Event()
    token.set()
    _, _, written = chunkfetch.download(server.url + "/bytes/40000", str(tmp_path / "dest"), token)
    with pytest.raises(subprocesses.CanceledError):
        next(written)
    assert not (tmp_path / "dest").exists() and files.opened == []


@pytest.mark.timeout(30)
def test_cancel_after_three_chunks(server, tmp_path, files):
    token = threading.Event()
    file_path, count, written = chunkfetch.download(server.url + "/bytes/%d" % (10 * CHUNK), str(tmp_path), token)
    assert count == 11
    got = [next(written) for _ in range(3)]
    token.set()
    with pytest.raises(chunkfetch.CanceledError):
        next(written)
    assert open(file_path, "rb").read() == b"".join(got) == body_of(10 * CHUNK)[: 3 * CHUNK]
    assert files.opened[0].closed and files.synced == []
    with pytest.raises(StopIteration):
        next(written)


@pytest.mark.timeout(30)
def test_no_token_never_cancels(server, tmp_path):
    _, _, written = chunkfetch.download(server.url + "/bytes/30000", str(tmp_path), None)
    assert b"".join(written) == body_of(30000)


@pytest.mark.timeout(30)
@pytest.mark.parametrize("how", ["drop", "close"])
def test_consumer_stopping_closes_the_file(server, tmp_path, files, how):
    file_path, _, written = chunkfetch.download(server.url + "/bytes/%d" % (5 * CHUNK), str(tmp_path))
    next(written)
    next(written)
    if how == "drop":
        del written
    else:
        written.close()
    assert files.opened[0].closed and files.synced == []
    assert open(file_path, "rb").read() == body_of(5 * CHUNK)[: 2 * CHUNK]


@pytest.mark.timeout(30)
def test_sync_error_reaches_the_last_pull_after_the_file_was_closed(server, tmp_path, files, monkeypatch):
    def failing_fsync(fd):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    _, _, written = chunkfetch.download(server.url + "/bytes/%d" % (CHUNK + 1), str(tmp_path))
    assert len(next(written)) == CHUNK
    assert len(next(written)) == 1
    with pytest.raises(OSError, match="Input/output error"):
        next(written)
    assert files.opened[0].closed


@pytest.mark.timeout(30)
def test_folder_that_cannot_be_made_fails_at_the_first_pull(server, tmp_path):
    (tmp_path / "blocker").write_text("a file")
    _, _, written = chunkfetch.download(server.url + "/bytes/10", str(tmp_path / "blocker" / "sub"))
    with pytest.raises(NotADirectoryError):
        next(written)


@pytest.mark.timeout(30)
def test_write_error_reaches_the_pull_and_closes_the_file(server, tmp_path, files, monkeypatch):
    """A chunk that cannot be written (a full disk): the consumer gets the
    error at that pull, the file is closed without a sync, and the chunks
    written before it stay."""
    opened = files.opened

    class FullDisk:
        def __init__(self, f):
            self.f, self.writes = f, 0

        def write(self, chunk):
            self.writes += 1
            if self.writes == 2:
                raise OSError(28, "No space left on device")
            return self.f.write(chunk)

        def __getattr__(self, name):
            return getattr(self.f, name)

    def full_disk_open(*args, **kwargs):
        f = open(*args, **kwargs)
        opened.append(f)
        return FullDisk(f)

    monkeypatch.setattr(chunkfetch, "open", full_disk_open, raising=False)
    file_path, _, written = chunkfetch.download(server.url + "/bytes/%d" % (4 * CHUNK), str(tmp_path))
    first = next(written)
    with pytest.raises(OSError, match="No space left on device"):
        next(written)
    assert opened[0].closed and files.synced == []
    assert open(file_path, "rb").read() == first == body_of(4 * CHUNK)[:CHUNK]
    with pytest.raises(StopIteration):
        next(written)


# --- the sequences on their own -------------------------------------------


class Manager:
    """A context manager that logs what happens to it."""

    def __init__(self, log, *args, swallow=False, **kwargs):
        self.log = log
        self.swallow = swallow
        log.append(("made", args, kwargs))

    def __enter__(self):
        self.log.append("enter")
        return "cm"

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type))
        return self.swallow


def test_iterate_in_context_pairs_each_element_with_the_managed_object():
    log = []
    seq = chunkfetch.iterate_in_context(iter([1, 2]), Manager, log, "a", key="v")
    assert log == []
    assert next(seq) == (1, "cm")
    assert log == [("made", ("a",), {"key": "v"}), "enter"]
    assert list(seq) == [(2, "cm")]
    assert log[-1] == ("exit", None)


def test_iterate_in_context_without_elements_never_makes_the_manager():
    log = []
    assert list(chunkfetch.iterate_in_context(iter([]), Manager, log)) == []
    assert log == []


def test_iterate_in_context_first_pull_error_skips_the_manager():
    def failing():
        raise KeyError("first")
        yield

    log = []
    with pytest.raises(KeyError):
        next(chunkfetch.iterate_in_context(failing(), Manager, log))
    assert log == []


def test_iterate_in_context_needs_an_iterator():
    seq = chunkfetch.iterate_in_context([1], Manager, [])
    with pytest.raises(TypeError, match="'list' object is not an iterator"):
        next(seq)


@pytest.mark.parametrize("swallow", [False, True])
def test_iterate_in_context_hands_errors_to_the_manager(swallow):
    def source():
        yield 1
        raise LookupError("later")

    log = []
    seq = chunkfetch.iterate_in_context(source(), Manager, log, swallow=swallow)
    next(seq)
    if swallow:
        assert list(seq) == []
    else:
        with pytest.raises(LookupError, match="later"):
            next(seq)
    assert log[-1] == ("exit", LookupError)

    log = []
    seq = chunkfetch.iterate_in_context(iter([1, 2]), Manager, log, swallow=swallow)
    next(seq)
    if swallow:
        with pytest.raises(StopIteration):
            seq.throw(ValueError("thrown"))
    else:
        with pytest.raises(ValueError, match="thrown"):
            seq.throw(ValueError("thrown"))
    assert log[-1] == ("exit", ValueError)

    log = []
    seq = chunkfetch.iterate_in_context(iter([1, 2]), Manager, log)
    next(seq)
    seq.close()
    assert log[-1] == ("exit", GeneratorExit)


def test_write_chunks_is_lazy_and_writes_before_handing_out(tmp_path):
    target = tmp_path / "a" / "b" / "out.bin"
    written = chunkfetch.write_chunks(iter([b"one", b"two"]), str(target))
    assert not (tmp_path / "a").exists()
    assert list(written) == [b"one", b"two"]
    assert target.read_bytes() == b"onetwo"


@pytest.mark.timeout(60)
def test_download_job_cancelled_through_the_threaded_runner(server, tmp_path):
    """The road of a back-end job: a download on a job thread, cancelled by
    the runner's cancel request; the job ends with CanceledError."""
    import time

    from dorv.tasks import threaded

    three = threading.Event()
    cancel_sent = threading.Event()
    seen = {}

    def job(cancel_token, callback, url, dest):
        file_path, count, written = chunkfetch.download(url, dest, cancel_token)
        seen["file_path"] = file_path
        for n, _ in enumerate(written, 1):
            if n == 3:
                three.set()
                assert cancel_sent.wait(10)

    task_id = threaded.work_in_thread(job, server.url + "/bytes/%d" % (20 * CHUNK), str(tmp_path))
    assert three.wait(10)
    threaded.LocalTasks.cancel(task_id)
    cancel_sent.set()
    deadline = time.monotonic() + 10
    while threaded.get_threaded_task_status(task_id)["state"] not in ("FAILED", "SUCCESS"):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    status = threaded.get_threaded_task_status(task_id)
    assert status["state"] == "FAILED" and status["exception"] == ""  # CanceledError has no text
    assert open(seen["file_path"], "rb").read() == body_of(20 * CHUNK)[: 3 * CHUNK]


class HoldingManager:
    """A context manager that is its own value and holds what it is given."""

    def __init__(self, exits):
        self.exits = exits
        self.held = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.exits.append(exc_type)
        return False


@pytest.mark.parametrize("plain", [False, True], ids=["native", "plain"])
def test_iterate_in_context_dropped_in_a_cycle_exits_its_manager(plain):
    iterate = plain_version("chunkfetch").iterate_in_context if plain else chunkfetch.iterate_in_context
    exits = []
    seq = iterate(iter([1, 2, 3]), HoldingManager, exits)
    element, manager = next(seq)
    manager.held = seq
    assert element == 1 and exits == []
    del seq, manager
    gc.collect()
    assert exits == [GeneratorExit]
