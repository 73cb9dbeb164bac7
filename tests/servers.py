"""Servers that the test run starts for itself: a Redis server on a free
loopback port, keeping nothing on disk, and a Celery worker of the back end's
application against it. The worker runs as `python3 -m celery --app dorv
worker`, a command line that the reload command's `pkill -f "celery -A dorv
worker"`, run anywhere on the machine, does not match.

Both are session fixtures, stopped at the end of the run whatever happened.
Every wait is bounded; a server that does not come up fails the tests that
need it with its own last words.

The back end's `dorv.celery` reads DORV_REDIS_URL when it is imported, and
test modules may import it (through the modules that use it) before any
fixture runs: the address of the test Redis is therefore chosen when this
module loads, and the server is started there when a test first needs it.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import uuid

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.path.join(ROOT, "build", "python")
PYTHON = os.environ.get("PYTHON", "/usr/bin/python3")

REDIS_START_LIMIT = 15.0
WORKER_START_LIMIT = 60.0
STOP_LIMIT = 10.0


class ServerError(RuntimeError):
    """A server that the tests need did not come up."""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def redis_url(port, db=0):
    return "redis://127.0.0.1:%d/%d" % (port, db)


# Where this test run's Redis will listen.
PLANNED_PORT = free_port()
os.environ["DORV_REDIS_URL"] = redis_url(PLANNED_PORT)


def tail(path, lines=40):
    try:
        with open(path, errors="replace") as log:
            return "".join(log.readlines()[-lines:])
    except OSError:
        return "(no log)"


def stop_process(proc, signals=(signal.SIGTERM,), limit=STOP_LIMIT):
    """Stops a process started by the tests with the given signals in turn,
    then kills what is left of its process group."""
    for sig in signals:
        if proc.poll() is not None:
            break
        try:
            proc.send_signal(sig)
            proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            continue
        except ProcessLookupError:
            break
    try:
        # The process leads a group of its own: its children (a worker's
        # pool) go with it.
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        pass


class RedisServer:
    def __init__(self, proc, port, log_path):
        self.proc = proc
        self.port = port
        self.log_path = log_path

    def url(self, db=0):
        return redis_url(self.port, db)

    def client(self, db=0):
        import redis

        return redis.Redis(host="127.0.0.1", port=self.port, db=db, socket_timeout=10)


def start_redis(folder, port=None):
    program = shutil.which("redis-server") or "/usr/bin/redis-server"
    if not os.path.exists(program):
        raise ServerError("redis-server is not installed (scripts/setup.sh installs it)")
    import redis

    last_words = ""
    for attempt in range(3):  # a free port may be taken before the server binds it
        port = port if attempt == 0 and port else free_port()
        log_path = os.path.join(folder, "redis-%d.log" % port)
        command = [
            program, "--port", str(port), "--bind", "127.0.0.1",
            "--save", "", "--appendonly", "no", "--dir", folder,
            "--daemonize", "no", "--logfile", log_path,
        ]
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + REDIS_START_LIMIT
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                if redis.Redis(host="127.0.0.1", port=port, socket_timeout=1).ping():
                    return RedisServer(proc, port, log_path)
            except redis.exceptions.RedisError:
                time.sleep(0.05)
        last_words = tail(log_path)
        stop_process(proc)
    raise ServerError("redis-server did not come up on a loopback port:\n" + last_words)


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A Redis server of this test run; DORV_REDIS_URL points the back end's
    Celery application at it."""
    server = start_redis(str(tmp_path_factory.mktemp("redis")), PLANNED_PORT)
    try:
        os.environ["DORV_REDIS_URL"] = server.url()
        loaded = sys.modules.get("dorv.celery")
        if loaded is not None and server.port != PLANNED_PORT:
            # The planned port was taken: the application, loaded but not yet
            # connected, is pointed at where the server did start.
            loaded.app.conf.update(broker_url=server.url(), result_backend=server.url())
        yield server
    finally:
        stop_process(server.proc)


def worker_environment(redis_url, folder):
    env = dict(os.environ)
    env["PYTHONPATH"] = TREE
    env["DORV_REDIS_URL"] = redis_url
    env["DORV_BASE_DIR"] = folder
    return env


class CeleryWorker:
    def __init__(self, proc, hostname, log_path):
        self.proc = proc
        self.hostname = hostname
        self.log_path = log_path


def ping(redis_url, hostname, timeout=0.5):
    from celery import Celery

    probe = Celery("probe", broker=redis_url)
    try:
        return bool(probe.control.ping(destination=[hostname], timeout=timeout))
    finally:
        probe.close()


def start_worker(redis_url, folder, concurrency=4):
    hostname = "dorvtest-%s@%s" % (uuid.uuid4().hex[:8], socket.gethostname())
    log_path = os.path.join(folder, "worker.log")
    command = [
        PYTHON, "-m", "celery", "--app", "dorv", "worker", "--hostname", hostname, "--loglevel=INFO",
        "--queues=dorv", "--concurrency=%d" % concurrency, "--without-gossip", "--without-mingle",
    ]
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(
            command, cwd=folder, env=worker_environment(redis_url, folder),
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
        )
    worker = CeleryWorker(proc, hostname, log_path)
    deadline = time.monotonic() + WORKER_START_LIMIT
    try:
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise ServerError("the Celery worker exited with status %s:\n%s" % (proc.returncode, tail(log_path)))
            if ping(redis_url, hostname):
                return worker
        raise ServerError("the Celery worker did not answer within %.0f s:\n%s" % (WORKER_START_LIMIT, tail(log_path)))
    except BaseException:
        stop_worker(worker)
        raise


def stop_worker(worker):
    # A warm shutdown waits for running tasks; a cold one does not.
    stop_process(worker.proc, signals=(signal.SIGTERM, signal.SIGQUIT))


@pytest.fixture(scope="session")
def celery_worker(redis_server, tmp_path_factory):
    """A real worker of the `dorv` application, consuming the queue "dorv"
    of the test Redis."""
    worker = start_worker(redis_server.url(), str(tmp_path_factory.mktemp("celery")))
    try:
        yield worker
    finally:
        stop_worker(worker)
