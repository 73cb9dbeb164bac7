"""The job runners (threaded and Celery), the main-thread runner and the
worker command."""
import threading

from harness import Figure, loop, same
from fakes import Patch, drive

MODULES = ["threaded", "celery", "procs", "reloadrunner"]
LIMIT = 30.0
POOL = 4096  # task ids cycled through by the table figures


def trivial_job(cancel_token, callback):
    pass


def reporting_job(cancel_token, callback, reports):
    for i in range(reports):
        callback(i % 100)


def threaded_figures():
    import plain_threaded
    from dorv.tasks import threaded

    sides = {"native": threaded, "plain": plain_threaded}
    ids = ["task-%d" % i for i in range(POOL)]
    thread = threading.Thread(target=trivial_job)
    token = threading.Event()

    def clear():
        for runner in sides.values():
            runner.LocalTasks.tasks.clear()

    def add_run(runner):
        add = runner.LocalTasks.add
        return drive(add, lambda n: ((ids * (n // POOL + 1))[:n], [thread] * n, [token] * n))

    record = {"expected": 100, "so_far": 50, "message": "half"}

    def status_run(runner):
        update_state = runner.LocalTasks.update_state
        status = runner.get_threaded_task_status

        def run(n):
            for _ in range(n):
                update_state("t", state="STARTED", meta=record)
                status("t")
        return run

    def setup_status():
        for runner in sides.values():
            runner.LocalTasks.add("t", thread, token)

    def check_table():
        answers = []
        for runner in sides.values():
            runner.LocalTasks.add("t", thread, token)
            first = dict(runner.LocalTasks.get("t"))
            runner.LocalTasks.update_state("t", state="STARTED", meta=record)
            answers.append((first, runner.get_threaded_task_status("t")))
        same(*answers)

    def check_jobs():
        answers = []
        for runner in sides.values():
            task_id = runner.work_in_thread(reporting_job, 3)
            runner.LocalTasks.tasks[task_id]["thread"].join(LIMIT)
            ok = runner.work_in_thread(trivial_job)
            runner.LocalTasks.tasks[ok]["thread"].join(LIMIT)
            answers.append((runner.get_threaded_task_status(task_id), runner.get_threaded_task_status(ok)))
        same(*answers)
        clear()

    def progress_run(runner):
        # One job making n reports: its thread's start and end are one
        # operation against n callbacks.
        def run(n):
            task_id = runner.work_in_thread(reporting_job, n)
            runner.LocalTasks.tasks[task_id]["thread"].join(LIMIT)
        return run

    def jobs_run(runner):
        def run(n):
            ids = [runner.work_in_thread(trivial_job) for _ in range(n)]
            tasks = runner.LocalTasks.tasks
            for task_id in ids:
                tasks[task_id]["thread"].join(LIMIT)
                if runner.get_threaded_task_status(task_id)["state"] != "SUCCESS":
                    raise RuntimeError("job %s did not succeed" % task_id)
            tasks.clear()
        return run

    def bare_threads(n):
        threads = []
        for _ in range(n):
            t = threading.Thread(target=trivial_job, args=(None, None))
            t.daemon = True
            t.start()
            threads.append(t)
        for t in threads:
            t.join(LIMIT)

    return [
        Figure("threaded", "LocalTasks.add", add_run(threaded), add_run(plain_threaded), goal=0.8,
               check=check_table, teardown=clear),
        Figure("threaded", "LocalTasks.update_state(state=, meta=) + get_threaded_task_status",
               status_run(threaded), status_run(plain_threaded), goal=0.8, setup=setup_status, teardown=clear),
        Figure("threaded", "the progress callback of a running threaded job",
               progress_run(threaded), progress_run(plain_threaded), goal=0.8, check=check_jobs, teardown=clear,
               note="callback -> to_status_percent (shared, Python) -> update_status -> LocalTasks.update_state"),
        Figure("threaded", "work_in_thread + join + status, per job", jobs_run(threaded), jobs_run(plain_threaded),
               floor=bare_threads, goal=1.0, n=500, rounds=15, teardown=clear,
               note="floor: bare threading.Thread start and join of the same number of trivial functions"),
    ]


class Client:
    def __init__(self, app):
        self.app = app

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def exists(self, key):
        return 1 if key in self.app.flags else 0

    def setex(self, key, expiry, value):
        self.app.flags[key] = (expiry, value)


class Backend:
    def __init__(self, app):
        self.client = Client(app)
        self.stored = {}

    def store_result(self, task_id, result, state):
        self.stored[task_id] = {"result": result, "status": state}

    def get_task_meta(self, task_id, cache=True):
        return self.stored.get(task_id, {"result": None, "status": "PENDING"})


class Sent:
    def __init__(self, task_id):
        self.id = task_id


class Registered:
    def delay(self, *args, **kwargs):
        return Sent("sent-id")


class Inspector:
    def __init__(self, app):
        self.app = app

    def active(self):
        return {"worker": [{"id": task_id} for task_id in self.app.running]}


class Control:
    def __init__(self, app):
        self.app = app
        self.revoked = []

    def inspect(self):
        return Inspector(self.app)

    def revoke(self, task_id):
        self.revoked.append(task_id)
        del self.revoked[:-1]


class App:
    """The Celery application: task registry, control channel, result backend."""

    def __init__(self):
        self.flags = {}
        self.running = ["job"]
        self.backend = Backend(self)
        self.control = Control(self)
        self.tasks = {"dorv.tasks.definitions.job": Registered()}


class Task:
    """A bound task: request.id and update_state; no backend of its own."""

    class request:
        id = "job"

    def __init__(self):
        self.last = None

    def update_state(self, state=None, meta=None):
        self.last = (state, meta)


def celery_figures():
    import plain_celery
    from dorv.tasks import celery

    app = App()
    patch = Patch([celery, plain_celery], celery_app=app)

    def teardown():
        # Pollers end at their next pass once their token is set; they must
        # meet the stand-in application, not the real one, on that pass.
        for thread in threading.enumerate():
            if "poll_for_cancellation" in thread.name:
                thread.join(LIMIT)
        patch.teardown()
    sides = {"native": celery, "plain": plain_celery}

    def check():
        answers = []
        for runner in sides.values():
            task = Task()
            runner.work_in_celery(task, reporting_job, 3)
            task_id = runner.enqueue_celery("dorv.tasks.definitions.job", 1, "a", named=2)
            status = runner.get_celery_task_status(task_id)
            runner.cancel_celery_task("other")
            answers.append((task.last, status, runner.get_celery_task_status("unknown"), dict(app.flags),
                            list(app.control.revoked)))
            app.flags.clear()
        same(*answers)

    def progress_run(runner):
        def run(n):
            runner.work_in_celery(Task(), reporting_job, n)
        return run

    def queries(runner):
        def run(n):
            for _ in range(n):
                task_id = runner.enqueue_celery("dorv.tasks.definitions.job", 1, "a", named=2)
                runner.get_celery_task_status(task_id)
                runner.get_celery_task_status("unknown")
                runner.cancel_celery_task(task_id)
        return run

    return [
        Figure("celery", "the progress callback of a job in work_in_celery (stand-in task)",
               progress_run(celery), progress_run(plain_celery), check=check,
               setup=patch.setup, teardown=teardown,
               note="each run starts one job, and its poller thread, for n reports"),
        Figure("celery", "enqueue_celery + get_celery_task_status (held, unknown) + cancel_celery_task",
               queries(celery), queries(plain_celery), setup=patch.setup, teardown=teardown),
    ]


def procs_figures():
    import plain_procs
    from dorv.files.utils import procs

    def fn(a, b=0):
        return a + b

    def check():
        same(procs.run_on_main_thread(fn, 1, b=2), plain_procs.run_on_main_thread(fn, 1, b=2))

    return [Figure("procs", "run_on_main_thread on the main thread (called directly)",
                   loop(procs.run_on_main_thread, fn, 1), loop(plain_procs.run_on_main_thread, fn, 1), check=check)]


def reloadrunner_figures():
    import plain_reloadrunner
    from dorv.api.management.commands import reloadrunner

    calls = []
    subprocess = type("subprocess", (), {"call": staticmethod(calls.append)})
    patch = Patch([reloadrunner, plain_reloadrunner], subprocess=subprocess)

    def check():
        reloadrunner.restart_celery()
        plain_reloadrunner.restart_celery()
        same(calls[:2], calls[2:])

    def drained(fn):
        def run(n):
            for _ in range(n):
                fn()
            calls.clear()
        return run

    return [Figure("reloadrunner", "restart_celery's two command lines (stand-in subprocess.call)",
                   drained(reloadrunner.restart_celery), drained(plain_reloadrunner.restart_celery), check=check,
                   setup=patch.setup, teardown=patch.teardown, note="shlex.split is nearly all of both sides")]


def figures():
    return threaded_figures() + celery_figures() + procs_figures() + reloadrunner_figures()
