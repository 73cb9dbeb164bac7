import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.path.join(ROOT, "build", "python")
TESTMODS = os.path.join(ROOT, "build", "testmods")
PYTHON = os.environ.get("PYTHON", "/usr/bin/python3")

# Plotting modules load headless, here and in every child interpreter.
os.environ.setdefault("MPLBACKEND", "Agg")

for path in (TESTMODS, TREE):
    if path not in sys.path:
        sys.path.insert(0, path)

import pytest  # noqa: E402


def plain_version(module):
    """bench/plain_<module>.py, the plain Python of a module, for tests that
    set the two side by side."""
    import importlib.util

    name = "plain_" + module
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, "bench", name + ".py"))
        loaded = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(loaded)
        sys.modules[name] = loaded
    return sys.modules[name]


@pytest.fixture
def tree_env():
    """Environment for a child interpreter that imports from the built tree."""
    env = dict(os.environ)
    env["PYTHONPATH"] = TREE
    return env


@pytest.fixture
def engine_port():
    """The engine server's fixed port, held by one test at a time across
    concurrent test runs on this machine."""
    import fcntl

    with open("/tmp/quillorandex-port-5001.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield 5001
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


# The test run's own Redis server and Celery worker (session fixtures).
from servers import celery_worker, redis_server  # noqa: E402,F401
