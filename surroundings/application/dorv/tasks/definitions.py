"""Task definitions of the back end that run their jobs through the Celery
runner (stand-in: small jobs that report progress, honour their cancel
token, return or raise)."""
import json
import time

from dorv.celery import app
from dorv.tasks import celery as runner

# The longest a job waits for anything (a gate, its cancel token).
WAIT_LIMIT = 30.0


class JobFailed(Exception):
    """What a job raises when it is told to fail."""


class JobCanceled(Exception):
    """What a job raises when it finds its cancel token set."""


def _pass_gate(gate):
    """Waits for one token on the list `gate` (nothing to wait for without one)."""
    if gate and app.backend.client.blpop([gate], timeout=WAIT_LIMIT) is None:
        raise TimeoutError("gate %s stayed shut for %s s" % (gate, WAIT_LIMIT))


def _stepped_job(cancel_token, callback, *reports, gate=None, end="return"):
    for done, total, message in reports:
        _pass_gate(gate)
        callback(done, total, message)
    _pass_gate(gate)
    if end != "return":
        raise JobFailed(end)


@app.task(bind=True)
def stepped(self, *reports, gate=None, end="return"):
    """Reports each [done, total, message] in turn, then returns, or raises
    JobFailed(end) when `end` is not "return". With a gate, each step (and
    the end) first waits for a token pushed onto that list."""
    runner.work_in_celery(self, _stepped_job, *reports, gate=gate, end=end)


def _wait_for_cancel_job(cancel_token, callback, note, then):
    callback(0, 1, "waiting for cancel")
    deadline = time.monotonic() + WAIT_LIMIT
    while not cancel_token.is_set():
        if time.monotonic() > deadline:
            raise TimeoutError("not canceled within %s s" % WAIT_LIMIT)
        time.sleep(0.001)
    app.backend.client.set(note, repr(time.time()))
    if then == "raise":
        raise JobCanceled()


@app.task(bind=True)
def wait_for_cancel(self, note, then="raise"):
    """Reports that it waits, polls its cancel token, writes the time it found
    it set under the key `note`, then raises JobCanceled (or returns)."""
    runner.work_in_celery(self, _wait_for_cancel_job, note, then)


@app.task(bind=True)
def watch_token(self, note, end="return"):
    """Writes under the key `note` whether the job's token was set while the
    job ran and once the runner was done with it."""
    seen = {}

    def job(cancel_token, callback, end):
        seen["token"] = cancel_token
        seen["during"] = cancel_token.is_set()
        if end != "return":
            raise JobFailed(end)

    try:
        runner.work_in_celery(self, job, end)
    finally:
        app.backend.client.set(note, json.dumps({"during": seen["during"], "after": seen["token"].is_set()}))


@app.task(bind=True)
def returns_value(self, value):
    """Runs a job that does nothing, then leaves `value` as the task's result."""
    runner.work_in_celery(self, lambda cancel_token, callback: None)
    return value
