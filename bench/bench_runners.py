"""The job runners: work_in_thread from start to "SUCCESS" for many trivial
jobs, native against the same runner in plain Python (interleaved), and the
time from cancel_celery_task to the job seeing its token set, against a
Redis server and a Celery worker started for the run."""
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

JOBS = 10_000
ROUNDS = 7
CANCELS = 15
LIMIT = 30.0


def trivial_job(cancel_token, callback):
    pass


def thread_run(runner):
    def run():
        ids = [runner.work_in_thread(trivial_job) for _ in range(JOBS)]
        tasks = runner.LocalTasks.tasks
        for task_id in ids:
            tasks[task_id]["thread"].join(LIMIT)
            if runner.get_threaded_task_status(task_id)["state"] != "SUCCESS":
                raise RuntimeError("job %s did not succeed" % task_id)

    return run


def bench_threaded():
    import plain_threaded

    from dorv.tasks import threaded

    contenders = {"work_in_thread (native)": thread_run(threaded), "same runner, plain Python": thread_run(plain_threaded)}
    times = {name: [] for name in contenders}
    order = list(contenders)
    for round_ in range(ROUNDS):
        for name in order if round_ % 2 == 0 else order[::-1]:
            start = time.perf_counter()
            contenders[name]()
            times[name].append(time.perf_counter() - start)
    native, plain = times["work_in_thread (native)"], times["same runner, plain Python"]
    print("work_in_thread: %d trivial jobs from start to SUCCESS (%d interleaved rounds)" % (JOBS, ROUNDS))
    for name, seconds in times.items():
        print("  %-34s best %8.2f ms  median %8.2f ms  (%.1f us a job)"
              % (name, min(seconds) * 1000, statistics.median(seconds) * 1000, min(seconds) / JOBS * 1e6))
    ratios = [p / n for n, p in zip(native, plain)]
    print("  native: %.2fx the speed of plain Python (best against best), %.2fx (median of the rounds' ratios)"
          % (min(plain) / min(native), statistics.median(ratios)))
    print("  (each job is one thread of the host: its start, not the runner, takes most of the time)")
    print()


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
    bench_threaded()
    bench_cancel()


if __name__ == "__main__":
    main()
