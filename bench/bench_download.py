"""A download from a loopback server (a child process, on a core of its
own): the native chunked download against the plain version of the same
steps (bench/plain_chunkfetch.py), both writing into memory-backed files and
both passing their chunks through the same cancelable_sequence."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from harness import Figure, same

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.join(os.path.dirname(HERE), "build", "python")
SIZE = 64 * 1024 * 1024
BLOCK = 1024 * 1024
ROUNDS = 11
CHUNK = 8192


def serve(port_file):
    """The server, run in a child process so that it does not share the
    client's interpreter lock: GET answers SIZE bytes with Content-Length."""
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    block = bytes(range(256)) * (BLOCK // 256)

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(SIZE))
            self.end_headers()
            for _ in range(SIZE // BLOCK):
                self.wfile.write(block)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    pin(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(httpd.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    httpd.serve_forever()


def pin(index):
    """Keeps the client and the server each on a core of its own (less noise
    from the scheduler moving them about)."""
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if len(cores) >= 2:
        os.sched_setaffinity(0, {cores[index]})


def start_server(workdir):
    port_file = os.path.join(workdir, "port")
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", port_file])
    deadline = time.monotonic() + 30
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("the benchmark server did not start")
        time.sleep(0.05)
    port = int(open(port_file).read())
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, "http://127.0.0.1:%d/payload.bin" % port
        except OSError:
            if time.monotonic() > deadline:
                proc.kill()
                raise
            time.sleep(0.05)


MODULES = ["chunkfetch"]


def figures():
    sys.path.insert(0, TREE)
    import plain_chunkfetch
    from dorv.files.utils.chunkfetch import download

    # Files go to memory where the machine has it: the disk's write-back of
    # other work would otherwise drown the difference being measured.
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    workdir = tempfile.mkdtemp(prefix="bench-download-", dir=scratch)
    state = {}

    def setup():
        state["proc"], state["url"] = start_server(workdir)
        state["affinity"] = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
        pin(0)

    def teardown():
        if state.get("affinity"):
            os.sched_setaffinity(0, state["affinity"])
        if "proc" in state:
            state["proc"].kill()
            state["proc"].wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)

    def side(fetch, name):
        folder = os.path.join(workdir, name)

        def run(n):
            for _ in range(n):
                stale = os.path.join(folder, "payload.bin")
                if os.path.exists(stale):  # freeing the last file's pages is not the download's work
                    os.remove(stale)
                file_path, count, written = fetch(state["url"], folder)
                for _ in written:
                    pass
                if os.path.getsize(file_path) != SIZE:
                    raise AssertionError("short download")
        return run

    def check():
        a = download(state["url"], os.path.join(workdir, "a"))
        b = plain_chunkfetch.download(state["url"], os.path.join(workdir, "b"))
        same(a[1], b[1], "chunk counts")
        for _ in a[2]:
            pass
        for _ in b[2]:
            pass
        with open(a[0], "rb") as x, open(b[0], "rb") as y:
            same(x.read() == y.read(), True, "the files' bytes")
        os.remove(a[0])
        os.remove(b[0])

    return [Figure("chunkfetch", "download of %d MB from a loopback server, chunks of %d bytes" % (SIZE // BLOCK, CHUNK),
                   side(download, "native"), side(plain_chunkfetch.download, "plain"), n=1, rounds=ROUNDS,
                   check=check, setup=setup, teardown=teardown,
                   note="the socket reads of requests/urllib3 are most of both sides")]


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        serve(sys.argv[2])
