"""Checks that a test leaves nothing behind: no thread, no child process, no
memory that grows with the number of calls."""
import gc
import sys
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


def block_growth(step, calls, warm_up):
    """The interpreter's count of allocated blocks after `calls` more calls of
    `step` than before them, once `warm_up` calls have filled the caches."""
    for _ in range(warm_up):
        step()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(calls):
        step()
    gc.collect()
    return sys.getallocatedblocks() - before
