"""The Celery runner's cancel latency: the time from cancel_celery_task to
the job seeing its token set, against a Redis server and a Celery worker
started for the run. Not a comparison: a figure of its own, printed after
the table (`run.py cancel-latency` alone)."""
import os
import statistics
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, HERE)

CANCELS = 15
LIMIT = 30.0


def wait_for(probe, what):
    deadline = time.monotonic() + LIMIT
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("gave up waiting for " + what)
        time.sleep(0.001)


def bench_cancel():
    import servers

    folder = tempfile.mkdtemp(prefix="bench-runners-")
    redis_server = servers.start_redis(folder, servers.PLANNED_PORT)
    worker = None
    try:
        os.environ["DORV_REDIS_URL"] = redis_server.url()
        worker = servers.start_worker(redis_server.url(), folder)
        import dorv.tasks.definitions  # noqa: F401 - the tasks sent by name
        from dorv.tasks import celery as runner

        client = redis_server.client()
        delays = []
        for _ in range(CANCELS):
            note = "bench-note:" + uuid.uuid4().hex
            task_id = runner.enqueue_celery("dorv.tasks.definitions.wait_for_cancel", note, "return")
            wait_for(lambda: (runner.get_celery_task_status(task_id) or {}).get("state") == "STARTED", "the job to start")
            asked = time.time()
            runner.cancel_celery_task(task_id)
            seen = float(wait_for(lambda: client.get(note), "the job to see its token"))
            delays.append(seen - asked)
            wait_for(lambda: runner.get_celery_task_status(task_id) == {"state": "SUCCESS"}, "the job to end")
        print("cancel_celery_task to the job seeing its token set (%d runs, real worker)" % CANCELS)
        print("  median %8.1f ms" % (statistics.median(delays) * 1000))
        print("  worst  %8.1f ms" % (max(delays) * 1000))
        print("  (a poller pass: one flag lookup, one broadcast waiting the reply time-out, 0.1 s)")
        print()
    finally:
        if worker is not None:
            servers.stop_worker(worker)
        servers.stop_process(redis_server.proc)


def main():
    bench_cancel()


if __name__ == "__main__":
    main()
