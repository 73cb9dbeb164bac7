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


# Daemon threads inside lazy sequences when the interpreter exits, set
# against plain generators doing the same. Each way runs in child
# interpreters of its own, so that a crash fails only its case.
SEQUENCE_CHILD = textwrap.dedent(
    """
    import collections
    import sys
    import threading
    import time

    def endless():
        n = 0
        while True:
            # Python code long enough to be asked for the lock now and then.
            sum(range(5000))
            n += 1
            yield n

    def plain_cancelable(seq, token):
        for x in seq:
            if token.is_set():
                raise RuntimeError("canceled")
            yield x

    def consume(seq):
        # Pulled from C: the only Python code the thread runs is inside the
        # sequence, where the interpreter's end meets it.
        collections.deque(seq, maxlen=0)

    class LateSleeper:
        # Dropped as the interpreter finalises: each sleep hands the lock to
        # a daemon thread, which the interpreter then ends where it stands.
        def __init__(self):
            self.sleep = time.sleep

        def __del__(self):
            for _ in range(40):
                self.sleep(0.001)

    late = LateSleeper()
    # Frequent switches: every thread is inside its sequence by the end.
    sys.setswitchinterval(0.0001)
    way = sys.argv[1]
    for _ in range(6):
        token = threading.Event()
        if way == "plain":
            target = lambda: consume(plain_cancelable(endless(), token))
        elif way == "native":
            import qx_generators
            target = lambda: consume(qx_generators.pass_through(endless()))
        elif way == "cancelable_sequence":
            from dorv.files.utils.subprocesses import cancelable_sequence
            target = lambda: consume(cancelable_sequence(endless(), token))
        if way == "work_in_thread":
            from dorv.files.utils.subprocesses import cancelable_sequence
            from dorv.tasks.threaded import work_in_thread

            def job(cancel_token, callback):
                consume(cancelable_sequence(endless(), cancel_token))

            work_in_thread(job)
        else:
            threading.Thread(target=target, daemon=True).start()
    time.sleep(0.2)
    print("done", flush=True)
    """
)


@pytest.mark.timeout(180)
@pytest.mark.parametrize("way", ["plain", "native", "cancelable_sequence", "work_in_thread"])
def test_daemon_threads_inside_lazy_sequences_end_with_the_process(way):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTMODS, TREE]))
    for _ in range(6):
        run = subprocess.run([PYTHON, "-c", SEQUENCE_CHILD, way], env=env, capture_output=True, text=True, timeout=30)
        assert (run.returncode, run.stdout) == (0, "done\n"), run.stderr
        assert "FATAL" not in run.stderr and "terminate" not in run.stderr
