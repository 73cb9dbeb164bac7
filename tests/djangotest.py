"""Django for the back-end tests: the back end's settings on a test database
(SQLite in memory, made by the committed migrations), each test inside a
transaction that is rolled back, and helpers to run the back end's own
management commands and server in child processes.

Test modules take the fixtures with `from djangotest import ...`.
"""
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import PYTHON, TREE

# Everything the back end writes while the suite runs lands in one folder.
SCRATCH = tempfile.mkdtemp(prefix="dorv-tests-")
atexit.register(shutil.rmtree, SCRATCH, True)
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "dorv.settings")
os.environ.setdefault("DORV_BASE_DIR", SCRATCH)
os.environ.setdefault("DORV_DEFAULT_PROJECT_DIR", os.path.join(SCRATCH, "Documents", "Default"))

import django  # noqa: E402

django.setup()

from django.db import connection, transaction  # noqa: E402
from django.test.utils import setup_test_environment  # noqa: E402

setup_test_environment()
connection.creation.create_test_db(verbosity=0, serialize=False)


@pytest.fixture
def db():
    """The test database, with every change of the test rolled back."""
    with transaction.atomic():
        yield connection
        transaction.set_rollback(True)


@pytest.fixture
def users(db):
    """Two callers, alice and bob (password "pw")."""
    from django.contrib.auth.models import User

    return {name: User.objects.create_user(name, password="pw") for name in ("alice", "bob")}


@pytest.fixture
def client_as(users):
    """client_as("bob"): a REST client whose caller is that user."""
    from rest_framework.test import APIClient

    def make(name):
        client = APIClient()
        client.force_authenticate(users[name])
        return client

    return make


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backend_env(base_dir, **extra):
    """The environment of a back-end child process over its own base folder."""
    env = dict(os.environ)
    env["PYTHONPATH"] = TREE
    env["DORV_BASE_DIR"] = str(base_dir)
    env.pop("DORV_DATABASE", None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def manage(env, *args, timeout=60):
    """python -m dorv.manage <args>, as a developer runs it from the tree."""
    return subprocess.run(
        [PYTHON, "-m", "dorv.manage", *args], cwd=TREE, env=env, capture_output=True, text=True, timeout=timeout
    )


class Server:
    """`manage.py runserver` on a free loopback port; always stopped."""

    def __init__(self, env):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [PYTHON, "-m", "dorv.manage", "runserver", "--noreload", "127.0.0.1:%d" % self.port],
            cwd=TREE, env=env, stdout=self.log, stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("runserver ended: %s" % self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("runserver did not listen: %s" % self.output())
                time.sleep(0.1)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()


__all__ = ["db", "users", "client_as", "SCRATCH", "backend_env", "manage", "Server", "free_port"]
