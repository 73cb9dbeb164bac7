"""dorv.tasks.threaded: jobs on background threads with their state in the
process-wide table LocalTasks."""
import importlib
import random
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

from dorv.tasks import threaded
from dorv.tasks.threaded import LocalTasks, get_threaded_task_status, work_in_thread
from dorv.tasks.util import to_status_percent
from servers import PYTHON, TREE

LIMIT = 10.0  # the longest any test waits for a job


def finish(task_id):
    """Waits for the job's thread to end."""
    thread = LocalTasks.tasks[task_id]["thread"]
    thread.join(LIMIT)
    assert not thread.is_alive(), "job thread still running"
    return get_threaded_task_status(task_id)


def wait_for_state(task_id, state):
    deadline = time.monotonic() + LIMIT
    while LocalTasks.get(task_id)["state"] != state:
        assert time.monotonic() < deadline, "job never reached %s" % state
        time.sleep(0.001)


def new_id():
    return "test-" + uuid.uuid4().hex


@pytest.fixture(params=["threaded", "celery"])
def curry(request):
    if request.param == "celery":
        request.getfixturevalue("redis_server")  # dorv.celery reads the address of the test Redis
    return importlib.import_module("dorv.tasks." + request.param).curry


class TestCurry:
    def test_calls_with_arg_first_then_own_arguments(self, curry):
        calls = []

        def fn(*args, **kwargs):
            calls.append((args, kwargs))
            return "result"

        inner = curry(fn, "first")
        assert inner.__name__ == "inner"
        assert inner(1, 2, key=3) == "result"
        assert inner() == "result"
        assert calls == [(("first", 1, 2), {"key": 3}), (("first",), {})]

    def test_named_arguments_are_copied(self, curry):
        def fn(arg, **kwargs):
            kwargs["added"] = True
            return kwargs

        named = {"a": 1}
        assert curry(fn, None)(**named) == {"a": 1, "added": True}
        assert named == {"a": 1}

    def test_errors_pass_through(self, curry):
        failure = ValueError("from fn")

        def fn(arg):
            raise failure

        with pytest.raises(ValueError) as raised:
            curry(fn, 1)()
        assert raised.value is failure


class TestLocalTasks:
    def test_add_makes_a_pending_entry_and_replaces_an_old_one(self):
        task_id, thread, token, other = new_id(), object(), threading.Event(), threading.Event()
        assert LocalTasks.add(task_id, thread, token) == task_id
        LocalTasks.update_state(task_id, state="STARTED")
        LocalTasks.add(task_id, thread, other)
        entry = LocalTasks.tasks[task_id]
        assert list(entry) == ["thread", "cancel_token", "info"]
        assert entry["thread"] is thread and entry["cancel_token"] is other
        assert entry["info"] == {"state": "PENDING"}

    def test_update_state_writes_only_truthy_values(self):
        task_id = LocalTasks.add(new_id(), None, threading.Event())
        record = {"expected": 1, "so_far": 0, "message": "m"}
        LocalTasks.update_state(task_id, state="STARTED", meta=record)
        LocalTasks.update_state(task_id, state="", meta={})
        LocalTasks.update_state(task_id)
        info = LocalTasks.get(task_id)
        assert info == {"state": "STARTED", "meta": record}
        assert info["meta"] is record
        assert info is LocalTasks.tasks[task_id]["info"]

    def test_cancel_sets_the_token_only_while_the_entry_holds_it(self):
        token = threading.Event()
        task_id = LocalTasks.add(new_id(), None, token)
        LocalTasks.cancel(task_id)
        assert token.is_set()
        LocalTasks.completed(task_id)
        LocalTasks.cancel(task_id)  # no token any more: nothing happens
        assert LocalTasks.tasks[task_id]["cancel_token"] is None
        assert LocalTasks.get(task_id)["state"] == "SUCCESS"

    @pytest.mark.parametrize("exception, text", [(None, "None"), (ValueError("bad"), "bad"), (KeyError("k"), "'k'")])
    def test_failed_drops_the_token_and_keeps_the_error_text(self, exception, text):
        task_id = LocalTasks.add(new_id(), None, threading.Event())
        if exception is None:
            LocalTasks.failed(task_id)
        else:
            LocalTasks.failed(task_id, exception=exception)
        assert LocalTasks.tasks[task_id]["cancel_token"] is None
        assert LocalTasks.get(task_id) == {"state": "FAILED", "exception": text}

    @pytest.mark.parametrize(
        "operation",
        [
            lambda i: LocalTasks.update_state(i),
            lambda i: LocalTasks.update_state(i, state="STARTED", meta={"a": 1}),
            LocalTasks.get,
            LocalTasks.cancel,
            LocalTasks.completed,
            LocalTasks.failed,
            get_threaded_task_status,
        ],
        ids=["update_state-empty", "update_state", "get", "cancel", "completed", "failed", "status"],
    )
    def test_unknown_id_raises_key_error(self, operation):
        unknown = new_id()
        with pytest.raises(KeyError) as raised:
            operation(unknown)
        assert raised.value.args == (unknown,)
        assert unknown not in LocalTasks.tasks


class TestWorkInThread:
    def test_job_that_returns_at_once_ends_complete(self):
        calls = []

        def job(cancel_token, callback, *args, **kwargs):
            calls.append((cancel_token.is_set(), args, kwargs))

        task_id = work_in_thread(job, 1, "two", three=3)
        assert isinstance(task_id, str) and uuid.UUID(task_id).version == 4 and str(uuid.UUID(task_id)) == task_id
        status = finish(task_id)
        assert list(status.items()) == [("state", "SUCCESS"), ("expected", 100), ("so_far", 100), ("message", "complete")]
        assert calls == [(False, (1, "two"), {"three": 3})]
        entry = LocalTasks.tasks[task_id]
        assert entry["cancel_token"] is None and entry["thread"].daemon

    def test_two_jobs_get_two_entries(self):
        first, second = work_in_thread(lambda t, c: None), work_in_thread(lambda t, c: None)
        assert first != second
        finish(first), finish(second)

    def test_reports_replace_the_record_and_equal_amounts_succeed_while_running(self):
        step = threading.Semaphore(0)
        seen = threading.Semaphore(0)

        def job(cancel_token, callback):
            for done, total in [(1, 4), (4, 4), (3, 4)]:
                step.acquire(timeout=LIMIT)
                callback(done, total, "at %d" % done)
                seen.release()
            step.acquire(timeout=LIMIT)

        task_id = work_in_thread(job)
        assert get_threaded_task_status(task_id) == {"state": "PENDING"}
        observed = []
        for _ in range(3):
            step.release()
            assert seen.acquire(timeout=LIMIT)
            observed.append(list(get_threaded_task_status(task_id).items()))
        assert observed == [
            [("state", "STARTED"), ("expected", 100), ("so_far", 25.0), ("message", "at 1")],
            [("state", "SUCCESS"), ("expected", 100), ("so_far", 100.0), ("message", "at 4")],
            [("state", "STARTED"), ("expected", 100), ("so_far", 75.0), ("message", "at 3")],
        ]
        step.release()
        assert finish(task_id)["message"] == "complete"

    @pytest.mark.parametrize(
        "error, text",
        [(ValueError(), ""), (RuntimeError("went wrong"), "went wrong"), (KeyError("key"), "'key'")],
    )
    def test_job_that_raises_ends_failed_with_the_error_text(self, error, text):
        def job(cancel_token, callback):
            callback(1, 2, "half")
            raise error

        status = finish(work_in_thread(job))
        assert list(status.items()) == [
            ("state", "FAILED"), ("expected", 100), ("so_far", to_status_percent.total_percent),
            ("message", text), ("exception", text),
        ]
        assert to_status_percent.total_percent == 50.0

    def test_failed_entry_keeps_the_error_text_outside_the_answer(self):
        def job(cancel_token, callback):
            raise ValueError("bad")

        task_id = work_in_thread(job)
        finish(task_id)
        assert LocalTasks.get(task_id)["exception"] == "bad"
        assert LocalTasks.tasks[task_id]["cancel_token"] is None

    def test_cancel_reaches_the_running_job(self):
        started = threading.Event()

        class Canceled(Exception):
            pass

        def job(cancel_token, callback):
            callback(0, 10, "waiting")
            started.set()
            if not cancel_token.wait(LIMIT):
                return
            raise Canceled()

        task_id = work_in_thread(job)
        assert started.wait(LIMIT)
        token = LocalTasks.tasks[task_id]["cancel_token"]
        LocalTasks.cancel(task_id)
        status = finish(task_id)
        assert token.is_set()
        assert status["state"] == "FAILED"
        LocalTasks.cancel(task_id)  # after the end: nothing to set

    def test_the_runner_never_sets_the_token(self):
        tokens = []
        task_id = work_in_thread(lambda cancel_token, callback: tokens.append(cancel_token))
        finish(task_id)
        assert not tokens[0].is_set()

    def test_status_answer_is_a_new_mapping(self):
        task_id = work_in_thread(lambda t, c: None)
        answer = finish(task_id)
        answer["state"] = "changed"
        answer["extra"] = 1
        assert get_threaded_task_status(task_id)["state"] == "SUCCESS"
        assert "extra" not in LocalTasks.get(task_id)["meta"]


CHILD_PRELUDE = """
import sys, threading, time
sys.path.insert(0, %r)
from dorv.tasks import threaded, util
from dorv.tasks.threaded import LocalTasks, work_in_thread
"""


def run_child(body):
    script = CHILD_PRELUDE % TREE + textwrap.dedent(body)
    return subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, timeout=60)


@pytest.mark.timeout(90)
class TestEscapingErrors:
    """Errors that leave a job thread end that thread only."""

    def test_failing_failure_record_goes_to_stderr(self):
        result = run_child("""
            del util.to_status_percent.total_percent
            def job(cancel_token, callback):
                raise ValueError("job error")
            task_id = work_in_thread(job)
            LocalTasks.tasks[task_id]["thread"].join(10)
            entry = LocalTasks.tasks[task_id]
            print(threaded.get_threaded_task_status(task_id)["state"], entry["cancel_token"] is not None)
            print("still running")
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == ["PENDING True", "still running"]
        assert "Exception in thread" in result.stderr
        assert "AttributeError" in result.stderr and "total_percent" in result.stderr
        assert "ValueError: job error" in result.stderr  # the error being handled, chained

    def test_exit_request_passes_without_an_end_record(self):
        result = run_child("""
            def job(cancel_token, callback):
                callback(1, 2, "half")
                raise SystemExit(3)
            task_id = work_in_thread(job)
            LocalTasks.tasks[task_id]["thread"].join(10)
            entry = LocalTasks.tasks[task_id]
            print(threaded.get_threaded_task_status(task_id), entry["cancel_token"] is not None)
            print("still running")
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "{'state': 'STARTED', 'expected': 100, 'so_far': 50.0, 'message': 'half'} True",
            "still running",
        ]


    def test_process_exits_cleanly_with_jobs_still_running(self):
        result = run_child("""
            def job(cancel_token, callback):
                for i in range(1000):
                    callback(i, 1000, "busy")
                    time.sleep(0.01)
            ids = [work_in_thread(job) for _ in range(4)]
            deadline = time.monotonic() + 20
            while threaded.get_threaded_task_status(ids[0])["state"] == "PENDING" and time.monotonic() < deadline:
                time.sleep(0.01)
            print(threaded.get_threaded_task_status(ids[0])["state"])
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["STARTED"] and result.stderr == ""


@pytest.mark.timeout(120)
def test_table_stays_whole_under_concurrent_use():
    """Dozens of threads start, report on, query, cancel and end jobs at once:
    no entry is lost and no answer mixes two records."""
    workers, rounds = 32, 150
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    errors, started, added = [], [], []
    lock = threading.Lock()  # guards the test's own lists only

    def job(cancel_token, callback, steps):
        for i in range(1, steps + 1):
            if cancel_token.is_set():
                raise RuntimeError("canceled at %d" % i)
            callback(i, steps, "step %d of %d" % (i, steps))

    def consistent(status):
        if list(status)[:1] != ["state"] or status["state"] not in ("PENDING", "STARTED", "SUCCESS", "FAILED"):
            return False
        if len(status) == 1:
            return True
        if status.get("message") == "complete":
            return status["so_far"] == 100 and status["state"] == "SUCCESS"
        if "exception" in status:
            return status["message"] == status["exception"] and status["state"] == "FAILED"
        done, steps = [int(w) for w in status["message"].split()[1::2]]
        return status["so_far"] == 100 * done / steps

    def hammer(seed):
        rng = random.Random(seed)
        mine = []
        try:
            for _ in range(rounds):
                pick = rng.random()
                if pick < 0.25 or not mine:
                    task_id = work_in_thread(job, rng.randint(1, 20))
                    mine.append(task_id)
                    with lock:
                        started.append(task_id)
                elif pick < 0.35:
                    task_id = LocalTasks.add(new_id(), None, threading.Event())
                    with lock:
                        added.append(task_id)
                    LocalTasks.update_state(task_id, state="STARTED", meta={"expected": 1, "so_far": 0, "message": "step 0 of 1"})
                    (LocalTasks.completed if rng.random() < 0.5 else LocalTasks.failed)(task_id)
                elif pick < 0.5:
                    LocalTasks.cancel(rng.choice(mine))
                else:
                    status = get_threaded_task_status(rng.choice(mine))
                    if not consistent(status):
                        raise AssertionError("torn status %r" % (status,))
        except BaseException as e:  # noqa: B902 - reported by the test
            errors.append(e)

    try:
        threads = [threading.Thread(target=hammer, args=(seed,)) for seed in range(workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(100)
        assert not any(thread.is_alive() for thread in threads)
    finally:
        sys.setswitchinterval(switch)
    assert not errors, errors[:3]
    assert len(set(started)) == len(started) and started and added
    for task_id in started:
        status = finish(task_id)
        assert consistent(status) and status["state"] in ("SUCCESS", "FAILED"), status
        entry = LocalTasks.tasks[task_id]
        assert list(entry) == ["thread", "cancel_token", "info"] and entry["cancel_token"] is None
    for task_id in added:
        info = LocalTasks.get(task_id)
        assert info["state"] in ("SUCCESS", "FAILED") and info["meta"]["message"] == "step 0 of 1"


def test_the_status_query_reads_through_a_replaced_get(monkeypatch):
    from dorv.tasks import threaded

    monkeypatch.setattr(threaded.LocalTasks, "get", staticmethod(lambda task_id: {"state": "REPLACED", "meta": {"m": task_id}}))
    assert threaded.get_threaded_task_status("any") == {"state": "REPLACED", "m": "any"}
