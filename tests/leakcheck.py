"""Checks that a test leaves no thread and no child process behind."""
import threading
import time

import psutil
import pytest


def _children():
    return {p.pid for p in psutil.Process().children(recursive=True) if p.status() != psutil.STATUS_ZOMBIE}


@pytest.fixture
def no_leaks():
    threads = set(threading.enumerate())
    children = _children()
    yield
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        extra_threads = [t for t in threading.enumerate() if t not in threads and t.is_alive()]
        extra_children = _children() - children
        if not extra_threads and not extra_children:
            return
        time.sleep(0.05)
    assert not extra_threads, "threads left behind: %r" % extra_threads
    assert not extra_children, "child processes left behind: %r" % extra_children
