"""A 200 MB download from a loopback server: the native chunked download
against the plain `requests` loop that writes the same chunks to a file
(flushed and synced at the end, as the download does). Interleaved rounds
in alternating order, best time of each; prints the ratio.

    python3 bench/bench_download.py            (or through `make bench`)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.join(os.path.dirname(HERE), "build", "python")
SIZE = 200 * 1024 * 1024
BLOCK = 1024 * 1024
ROUNDS = 12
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


def main():
    sys.path.insert(0, TREE)
    import requests

    from dorv.files.utils.chunkfetch import download

    # Files go to memory where the machine has it: the disk's write-back of
    # other work would otherwise drown the difference being measured (and
    # the native side's overhead weighs more against a faster baseline).
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    workdir = tempfile.mkdtemp(prefix="bench-download-", dir=scratch)
    proc, url = start_server(workdir)
    affinity = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    pin(0)
    try:
        native_dir = os.path.join(workdir, "native")
        plain_path = os.path.join(workdir, "plain", "payload.bin")
        os.makedirs(os.path.dirname(plain_path))

        def native():
            file_path, _, written = download(url, native_dir)
            for _ in written:
                pass
            assert os.path.getsize(file_path) == SIZE

        def plain():
            r = requests.get(url, stream=True)
            r.raise_for_status()
            with open(plain_path, "wb") as f:
                for chunk in r.iter_content(chunk_size=CHUNK):
                    if chunk:
                        f.write(chunk)
                f.flush()
                os.fsync(f.fileno())
            assert os.path.getsize(plain_path) == SIZE

        contenders = {"download (native)": native, "requests loop, plain Python": plain}
        best = {name: float("inf") for name in contenders}
        for round_number in range(ROUNDS):
            # Alternate who goes first: the page cache and the disk's write-back
            # otherwise favour one side.
            order = list(contenders.items())
            if round_number % 2:
                order.reverse()
            for name, fn in order:
                # Each side writes a new file: freeing the last one's pages
                # stays out of the timing.
                for stale in (os.path.join(native_dir, "payload.bin"), plain_path):
                    if os.path.exists(stale):
                        os.remove(stale)
                start = time.perf_counter()
                fn()
                best[name] = min(best[name], time.perf_counter() - start)
    finally:
        if affinity:
            os.sched_setaffinity(0, affinity)
        proc.kill()
        proc.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)

    print("Download of %d MB from a loopback server, chunks of %d bytes, into %s"
          % (SIZE // BLOCK, CHUNK, scratch or tempfile.gettempdir()))
    for name, seconds in best.items():
        print("  %-34s %8.2f ms  (%.0f MB/s)" % (name, seconds * 1000, SIZE / BLOCK / seconds))
    ratio = best["download (native)"] / best["requests loop, plain Python"]
    print("  download (native) takes %.3fx the time of the plain loop (goal: at most 1.05x)" % ratio)
    print()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        serve(sys.argv[2])
    else:
        main()
