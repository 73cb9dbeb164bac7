"""A 200 MB download from a loopback server: the native chunked download
against the plain `requests` loop that writes the same chunks to a file
(flushed and synced at the end, as the download does). Interleaved rounds,
best time of each; prints the ratio.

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
ROUNDS = 5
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
    with open(port_file + ".tmp", "w") as f:
        f.write(str(httpd.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    httpd.serve_forever()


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

    workdir = tempfile.mkdtemp(prefix="bench-download-")
    proc, url = start_server(workdir)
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
        for _ in range(ROUNDS):
            for name, fn in contenders.items():
                start = time.perf_counter()
                fn()
                best[name] = min(best[name], time.perf_counter() - start)
    finally:
        proc.kill()
        proc.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)

    print("Download of %d MB from a loopback server, chunks of %d bytes" % (SIZE // BLOCK, CHUNK))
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
