"""Native code looping on a daemon thread when the interpreter exits: the
process must end cleanly (the interpreter ends such threads by unwinding
their stacks)."""
import os
import subprocess
import textwrap

import pytest

from conftest import PYTHON, TESTMODS, TREE

CHILD = textwrap.dedent(
    """
    import time
    import qx_threads

    def spin():
        while True:
            time.sleep(0.0005)

    def work(n):
        # Python code long enough to be asked for the lock now and then.
        sum(range(n))
        time.sleep(0.0001)

    def pause(seconds, _):
        time.sleep(seconds)

    for _ in range(4):
        qx_threads.start_daemon(spin)
        qx_threads.start_daemon_loop(work, 2000)
        qx_threads.start_daemon_loop(time.sleep, 0.0002)
        qx_threads.start_daemon_loop(qx_threads.curry(pause, 0.0002), None)
    time.sleep(0.05)
    print("done", flush=True)
    """
)


@pytest.mark.timeout(180)
def test_daemon_threads_running_native_code_end_with_the_process():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTMODS, TREE]))
    for _ in range(12):
        run = subprocess.run([PYTHON, "-c", CHILD], env=env, capture_output=True, text=True, timeout=30)
        assert (run.returncode, run.stdout) == (0, "done\n"), run.stderr
        assert "FATAL" not in run.stderr and "terminate" not in run.stderr
