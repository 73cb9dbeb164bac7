"""dorv.tasks.celery against a real Redis and a real worker of the dorv
application: queued and progress records, status answers, cancellation
through the flag and its poller."""
import json
import re
import subprocess
import textwrap
import threading
import time
import types
import uuid

import pytest

from servers import PYTHON, TREE, free_port

LIMIT = 15.0  # the longest any test waits for the worker or a job

pytestmark = [
    pytest.mark.timeout(120),
    # Celery and kombu of this machine read their plug-ins through a
    # deprecated interface of importlib.metadata.
    pytest.mark.filterwarnings("ignore:SelectableGroups dict interface:DeprecationWarning"),
]


@pytest.fixture(scope="session")
def runner(celery_worker):
    import dorv.tasks.celery as runner
    import dorv.tasks.definitions  # noqa: F401 - the tasks enqueue_celery sends by name

    return runner


@pytest.fixture
def client(redis_server):
    with redis_server.client() as client:
        yield client


def task(name):
    return "dorv.tasks.definitions." + name


def wait_for(probe, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.002)


def stored_state(runner, task_id):
    return runner.celery_app.backend.get_task_meta(task_id, cache=False)["status"]


def wait_until_done(runner, task_id):
    wait_for(lambda: stored_state(runner, task_id) in ("SUCCESS", "FAILURE"), "task %s to end" % task_id)


def next_status(runner, task_id, previous):
    return wait_for(lambda: _changed(runner.get_celery_task_status(task_id), previous), "the next status")


def _changed(status, previous):
    return status if status != previous else None


def _logged_trace(log_path, task_id):
    """The first trace the worker logged for the failed task, once written whole."""
    with open(log_path, encoding="utf-8", errors="replace") as log:
        text = log.read()
    start = text.find("[%s] raised unexpected" % task_id)
    if start < 0:
        return None
    lines = text[start:].splitlines()[1:]
    if not lines or lines[0] != "Traceback (most recent call last):":
        return None
    for end, line in enumerate(lines[1:], 1):
        if not line.startswith(" "):
            return "\n".join(lines[: end + 1])
    return None


def new_gate():
    return "test-gate:" + uuid.uuid4().hex


def open_gate(client, gate, times=1):
    client.rpush(gate, *["go"] * times)


class TestQueuedRecord:
    @pytest.mark.parametrize(
        "args, kwargs, shown",
        [
            ((), {}, "()"),
            (([1, 2, "half"],), {}, "([1, 2, 'half'],)"),
            (([1, 2, "a"], [2, 2, "b"]), {"end": "return"}, "([1, 2, 'a'], [2, 2, 'b'])"),
        ],
        ids=["no-arguments", "one-argument", "named-left-out"],
    )
    def test_message_shows_the_positional_arguments(self, runner, client, args, kwargs, shown):
        gate = new_gate()
        task_id = runner.enqueue_celery(task("stepped"), *args, gate=gate, **kwargs)
        try:
            status = runner.get_celery_task_status(task_id)
            assert list(status.items()) == [
                ("state", "PENDING"), ("message", "Queued dorv.tasks.definitions.stepped task for " + shown),
            ]
        finally:
            open_gate(client, gate, len(args) + 1)
        wait_for(lambda: runner.get_celery_task_status(task_id) == {"state": "SUCCESS"}, "the end answer")

    def test_unregistered_name_fails_before_anything_is_sent(self, runner):
        with pytest.raises(KeyError):
            runner.enqueue_celery(task("no_such_task"), 1)

    @pytest.mark.parametrize("early", ["FAILURE", "STARTED"])
    def test_newer_record_of_a_fast_worker_is_kept(self, runner, monkeypatch, early):
        """A worker that takes the task up before the queued record is written."""
        backend = runner.celery_app.backend

        class FastTask:
            def delay(self, *args, **kwargs):
                task_id = str(uuid.uuid4())
                if early == "FAILURE":
                    backend.mark_as_failure(task_id, ValueError("failed at once"))
                else:
                    backend.store_result(task_id, {"expected": 100, "so_far": 5, "message": "m"}, "STARTED")
                return types.SimpleNamespace(id=task_id)

        monkeypatch.setitem(runner.celery_app.tasks, "tests.fast", FastTask())
        task_id = runner.enqueue_celery("tests.fast", 1)
        expected = {"state": "FAILED"} if early == "FAILURE" else {"state": "STARTED", "expected": 100, "so_far": 5, "message": "m"}
        assert runner.get_celery_task_status(task_id) == expected


class TestProgress:
    @pytest.mark.parametrize("end", ["return", "raise"])
    @pytest.mark.parametrize(
        "reports, records",
        [
            (
                [[1, 4, "a"], [4, 4, "b"], [3, 4, "c"]],
                [("STARTED", 25.0, "a"), ("SUCCESS", 100.0, "b"), ("STARTED", 75.0, "c")],
            ),
            ([[1, 2, "a"], [2, 2, "b"]], [("STARTED", 50.0, "a"), ("SUCCESS", 100.0, "b")]),
        ],
        ids=["success-mid-run", "success-last"],
    )
    def test_records_follow_the_reports_then_the_end(self, runner, client, reports, records, end):
        gate = new_gate()
        task_id = runner.enqueue_celery(task("stepped"), *reports, gate=gate, end=end)
        status = runner.get_celery_task_status(task_id)
        assert status["state"] == "PENDING"
        for state, so_far, message in records:
            open_gate(client, gate)
            status = next_status(runner, task_id, status)
            assert list(status.items()) == [("state", state), ("expected", 100), ("so_far", so_far), ("message", message)]
        open_gate(client, gate)
        final = {"state": "SUCCESS"} if end == "return" else {"state": "FAILED"}
        wait_for(lambda: runner.get_celery_task_status(task_id) == final, "the end answer %s" % final)
        assert stored_state(runner, task_id) == ("SUCCESS" if end == "return" else "FAILURE")

    def test_queries_while_the_task_ends_see_one_record(self, runner, client):
        """Status queries on several threads while jobs end: each answer is one
        whole record, never an error."""
        for _ in range(5):
            gate = new_gate()
            task_id = runner.enqueue_celery(task("stepped"), [1, 3, "third"], gate=gate)
            answers, errors, stop = [], [], threading.Event()

            def query():
                while not stop.is_set():
                    try:
                        answers.append(runner.get_celery_task_status(task_id))
                    except Exception as e:  # noqa: B902 - reported by the test
                        errors.append(e)

            threads = [threading.Thread(target=query) for _ in range(4)]
            for thread in threads:
                thread.start()
            try:
                open_gate(client, gate, 2)
                wait_until_done(runner, task_id)
                time.sleep(0.05)
            finally:
                stop.set()
                for thread in threads:
                    thread.join(LIMIT)
            assert not errors, errors[:3]
            allowed = [
                {"state": "PENDING", "message": "Queued dorv.tasks.definitions.stepped task for ([1, 3, 'third'],)"},
                {"state": "STARTED", "expected": 100, "so_far": 100 / 3, "message": "third"},
                {"state": "SUCCESS"},
            ]
            assert all(answer in allowed for answer in answers) and answers[-1] == {"state": "SUCCESS"}

    def test_unknown_id_answers_none(self, runner):
        assert runner.get_celery_task_status(str(uuid.uuid4())) is None

    @pytest.mark.parametrize(
        "value, answer",
        [
            (5, "'int' object is not a mapping"),
            ("text", "'str' object is not a mapping"),
            ([1, 2], "'list' object is not a mapping"),
            ({"a": 1, "b": [2]}, {"state": "SUCCESS", "a": 1, "b": [2]}),
            (0, {"state": "SUCCESS"}),
        ],
        ids=["int", "str", "list", "mapping", "falsy"],
    )
    def test_stored_result_of_a_task_body(self, runner, value, answer):
        task_id = runner.enqueue_celery(task("returns_value"), value)
        wait_until_done(runner, task_id)
        if isinstance(answer, str):
            with pytest.raises(TypeError) as raised:
                runner.get_celery_task_status(task_id)
            assert str(raised.value) == answer
        else:
            assert list(runner.get_celery_task_status(task_id).items()) == list(answer.items())


class TestWorkInCelery:
    """The runner itself, inside a bound task of this process."""

    class BoundTask:
        def __init__(self, task_id):
            self.request = types.SimpleNamespace(id=task_id)
            self.states = []

        def update_state(self, state=None, meta=None):
            self.states.append((state, list(meta.items())))

    def test_job_gets_token_callback_and_arguments(self, runner):
        bound = self.BoundTask(str(uuid.uuid4()))
        seen = []

        def job(cancel_token, callback, *args, **kwargs):
            seen.append((cancel_token.is_set(), args, kwargs))
            callback(1, 4, "quarter")
            callback(2, 2, "all")  # 100 of 100.0: equal amounts
            seen.append(cancel_token)
            return "dropped"

        assert runner.work_in_celery(bound, job, 1, "two", three=3) is None
        assert seen[0] == (False, (1, "two"), {"three": 3})
        assert seen[1].is_set()
        assert bound.states == [
            ("STARTED", [("expected", 100), ("so_far", 25.0), ("message", "quarter")]),
            ("SUCCESS", [("expected", 100), ("so_far", 100.0), ("message", "all")]),
        ]

    @pytest.mark.parametrize("end", ["return", "raise"])
    def test_a_mocked_task_gets_every_report_through_update_state(self, runner, end):
        from unittest import mock

        bound = mock.MagicMock()
        bound.request.id = str(uuid.uuid4())

        def job(cancel_token, callback):
            callback(2, 2, "all")  # a "SUCCESS" report while the job goes on
            callback(1, 2, "half")
            if end == "raise":
                raise ValueError("job error")

        if end == "raise":
            with pytest.raises(ValueError):
                runner.work_in_celery(bound, job)
        else:
            runner.work_in_celery(bound, job)
        assert bound.update_state.call_args_list == [
            mock.call(state="SUCCESS", meta={"expected": 100, "so_far": 100.0, "message": "all"}),
            mock.call(state="STARTED", meta={"expected": 100, "so_far": 50.0, "message": "half"}),
        ]
        assert bound.backend.mock_calls == []

    def test_job_error_passes_unchanged_after_the_token_is_set(self, runner):
        failure = ValueError("job error")
        tokens = []

        def job(cancel_token, callback):
            tokens.append(cancel_token)
            raise failure

        with pytest.raises(ValueError) as raised:
            runner.work_in_celery(self.BoundTask(str(uuid.uuid4())), job)
        assert raised.value is failure and tokens[0].is_set()

    def test_error_before_the_job_keeps_it_from_running(self, runner):
        calls = []
        with pytest.raises(AttributeError):
            runner.work_in_celery(object(), lambda cancel_token, callback: calls.append(1))
        assert calls == []


class TestCancel:
    @pytest.mark.parametrize("then, final", [("raise", {"state": "FAILED"}), ("return", {"state": "SUCCESS"})])
    @pytest.mark.parametrize("cancel", ["cancel_celery_task", "set_cancel_flag"])
    def test_cancel_reaches_the_running_job(self, runner, client, cancel, then, final):
        note = "test-note:" + uuid.uuid4().hex
        task_id = runner.enqueue_celery(task("wait_for_cancel"), note, then)
        wait_for(lambda: (runner.get_celery_task_status(task_id) or {}).get("state") == "STARTED", "the job to start")
        getattr(runner, cancel)(task_id)
        wait_for(lambda: client.get(note), "the job to see its token")
        wait_for(lambda: runner.get_celery_task_status(task_id) == final, "the end answer %s" % final)

    def test_flag_lives_1800_seconds_and_is_renewed(self, runner, client):
        task_id = str(uuid.uuid4())
        key = "task_cancel:" + task_id
        assert runner.cancel_celery_task(task_id) is None
        assert client.get(key) == b"1" and 1795 <= client.ttl(key) <= 1800
        client.expire(key, 5)
        assert runner.set_cancel_flag(task_id) is None
        assert 1795 <= client.ttl(key) <= 1800

    def test_flag_written_before_the_job_stops_the_poller_at_its_first_pass(self, runner, monkeypatch):
        # Asked, the workers would say the job runs: only the flag stops this poller.
        asked = []
        monkeypatch.setattr(runner, "is_running", lambda task_id: asked.append(task_id) or True)
        task_id = str(uuid.uuid4())
        runner.set_cancel_flag(task_id)
        assert runner.start_canceler(task_id).wait(LIMIT)
        assert asked == []

    def test_poller_sets_the_token_when_no_worker_reports_the_job(self, runner):
        assert not runner.is_running(str(uuid.uuid4()))
        token = runner.start_canceler(str(uuid.uuid4()))
        assert token.wait(LIMIT)

    @pytest.mark.parametrize("end, final", [("return", {"state": "SUCCESS"}), ("raise", {"state": "FAILED"})])
    def test_runner_sets_the_token_as_soon_as_the_job_ends(self, runner, client, end, final):
        note = "test-note:" + uuid.uuid4().hex
        task_id = runner.enqueue_celery(task("watch_token"), note, end)
        seen = wait_for(lambda: client.get(note), "the task to note its token")
        assert json.loads(seen) == {"during": False, "after": True}
        wait_for(lambda: runner.get_celery_task_status(task_id) == final, "the end answer %s" % final)

    def test_a_failed_job_is_logged_with_the_runner_between_task_and_job(self, runner, celery_worker):
        task_id = runner.enqueue_celery(task("stepped"), end="raise")
        wait_until_done(runner, task_id)
        trace = wait_for(lambda: _logged_trace(celery_worker.log_path, task_id), "the failure in the worker's log")
        names = re.findall(r'File "[^"]*", line \d+, in (\S+)', trace)
        # As with a plain runner: the task, the runner's frame, the job.
        assert names.index("stepped") < names.index("work_in_celery") < names.index("_stepped_job")
        assert names[-1] == "_stepped_job"

    def test_is_running_sees_a_running_task(self, runner, client):
        gate = new_gate()
        task_id = runner.enqueue_celery(task("stepped"), [1, 2, "half"], gate=gate)
        try:
            open_gate(client, gate)
            wait_for(lambda: (runner.get_celery_task_status(task_id) or {}).get("state") == "STARTED", "the job to start")
            assert runner.is_running(task_id)
        finally:
            open_gate(client, gate)
        wait_until_done(runner, task_id)


CHILD = """
import sys, threading, time, uuid
sys.path.insert(0, %r)
from dorv.tasks import celery as runner
"""


def run_child(redis_url, body):
    env = {"PATH": "/usr/bin:/bin", "DORV_REDIS_URL": redis_url}
    script = CHILD % TREE + textwrap.dedent(body)
    return subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, timeout=60, env=env)


class TestPollerInOtherSettings:
    def test_no_worker_answers(self, redis_server):
        # Another database of the same server: no worker listens there.
        result = run_child(redis_server.url(db=1), """
            print(runner.is_running("x"), runner.start_canceler(str(uuid.uuid4())).wait(10))
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["False", "True"]

    def test_process_exits_cleanly_while_pollers_wait(self, redis_server):
        # The pollers are asleep or waiting for the broadcast's replies.
        result = run_child(redis_server.url(db=1), """
            tokens = [runner.start_canceler(str(uuid.uuid4())) for _ in range(3)]
            time.sleep(0.3)
            print(any(token.is_set() for token in tokens))
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["False"] and "Traceback" not in result.stderr

    def test_failing_pass_ends_the_poller_only(self):
        result = run_child("redis://127.0.0.1:%d/0" % free_port(), """
            token = runner.start_canceler("some-task")
            deadline = time.monotonic() + 10
            while any("poll_for_cancellation" in t.name for t in threading.enumerate()):
                assert time.monotonic() < deadline
                time.sleep(0.01)
            print(token.is_set())
            print("still running")
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == ["False", "still running"]
        assert "Exception in thread" in result.stderr and "poll_for_cancellation" in result.stderr
        assert "ConnectionError" in result.stderr


UNREACHABLE_CHILD = """
import json, logging, sys
logging.basicConfig(stream=sys.stderr, level=logging.WARNING, format="%%(levelname)s %%(name)s %%(message)s")
try:
    print(repr(%s))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


class TestUnreachableRedis:
    """Nothing listens on the application's Redis port."""

    # A generous bound: Celery's defaults took about 20 s to give up.
    CHILD_LIMIT = 15

    def run(self, call):
        port = free_port()
        script = CHILD % TREE + UNREACHABLE_CHILD % call
        env = {"PATH": "/usr/bin:/bin", "DORV_REDIS_URL": "redis://127.0.0.1:%d/0" % port}
        done = subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, timeout=self.CHILD_LIMIT, env=env)
        assert done.returncode == 0, done.stderr
        return port, json.loads(done.stdout), done.stderr

    @pytest.mark.parametrize("call, error", [
        ('runner.enqueue_celery("dorv.tasks.definitions.returns_value", 1)', "OperationalError"),
        ('runner.cancel_celery_task("some-task")', "OperationalError"),
        ('runner.get_celery_task_status("some-task")', "ConnectionError"),
    ], ids=["enqueue", "cancel", "status"])
    def test_a_call_fails_soon_naming_the_address(self, call, error):
        port, (kind, message), _ = self.run(call)
        assert kind == error
        assert "127.0.0.1:%d" % port in message and "Connection refused" in message

    def test_each_retry_of_the_result_store_is_logged(self):
        _, (kind, _), log = self.run('runner.enqueue_celery("dorv.tasks.definitions.returns_value", 1)')
        retries = [line for line in log.splitlines() if "Connection to Redis lost: Retry" in line]
        assert [line.split()[:2] for line in retries] == [["ERROR", "celery.backends.redis"]] * 2
        assert "Retry (0/2)" in retries[0] and "Retry (1/2)" in retries[1]


class TestTaskNames:
    def test_a_process_that_only_loads_the_application_knows_the_tasks(self, celery_worker, redis_server):
        # The child imports the application and the runner, not the definitions.
        result = run_child(redis_server.url(), """
            from dorv.celery import app
            print(sorted(name for name in app.tasks if name.startswith("dorv.")))
            task_id = runner.enqueue_celery("dorv.tasks.definitions.returns_value", 7)
            print(app.AsyncResult(task_id).get(timeout=%r))
        """ % LIMIT)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [repr(sorted(task(name) for name in TASKS)), "7"]

    def test_the_worker_lists_them_as_registered(self, celery_worker, redis_server):
        command = [PYTHON, "-m", "celery", "--app", "dorv", "inspect", "registered", "--json",
                   "--destination", celery_worker.hostname, "--timeout", "5"]
        env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": TREE, "DORV_REDIS_URL": redis_server.url()}
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
        assert done.returncode == 0, done.stderr
        registered = json.loads(done.stdout)[celery_worker.hostname]
        assert {task(name) for name in TASKS} <= set(registered)


TASKS = ["returns_value", "stepped", "wait_for_cancel", "watch_token"]


def test_the_reload_command_does_not_match_the_test_worker(celery_worker):
    # pgrep reads the pattern as the reload command's pkill does; the worker
    # leads a process group with its pool.
    def pgrep(*args):
        done = subprocess.run(["pgrep", *args], capture_output=True, text=True, timeout=10)
        assert done.returncode in (0, 1), done.stderr
        return set(done.stdout.split())

    group = pgrep("-g", str(celery_worker.proc.pid))
    assert str(celery_worker.proc.pid) in group
    assert not group & pgrep("-f", "celery -A dorv worker")
    with open("/proc/%d/cmdline" % celery_worker.proc.pid, "rb") as f:
        assert f.read().split(b"\0")[1:6] == [b"-m", b"celery", b"--app", b"dorv", b"worker"]
