"""A plain-Python threaded job runner with the same behaviour as
dorv.tasks.threaded, for the benchmarks."""
import uuid
from threading import Event, Thread

from dorv.tasks.util import to_status_percent


class LocalTasks:
    tasks = {}

    @staticmethod
    def add(task_id, thread, cancel_token):
        LocalTasks.tasks[task_id] = {"thread": thread, "cancel_token": cancel_token, "info": {"state": "PENDING"}}
        return task_id

    @staticmethod
    def update_state(task_id, state=None, meta=None):
        info = LocalTasks.tasks[task_id]["info"]
        if state:
            info["state"] = state
        if meta:
            info["meta"] = meta

    @staticmethod
    def get(task_id):
        return LocalTasks.tasks[task_id]["info"]

    @staticmethod
    def cancel(task_id):
        cancel_token = LocalTasks.tasks[task_id]["cancel_token"]
        if cancel_token is not None:
            cancel_token.set()

    @staticmethod
    def completed(task_id):
        entry = LocalTasks.tasks[task_id]
        entry["cancel_token"] = None
        entry["info"]["state"] = "SUCCESS"

    @staticmethod
    def failed(task_id, exception=None):
        entry = LocalTasks.tasks[task_id]
        entry["cancel_token"] = None
        entry["info"]["state"] = "FAILED"
        entry["info"]["exception"] = str(exception)


def curry(fn, arg):
    def inner(*args, **kwargs):
        return fn(arg, *args, **kwargs)

    return inner


def work_in_thread(fn, *args, **kwargs):
    def update_status(expected, so_far, message, exception=None):
        if exception:
            state = "FAILED"
        elif expected == so_far:
            state = "SUCCESS"
        else:
            state = "STARTED"
        record = {"expected": expected, "so_far": so_far, "message": message}
        if exception:
            record["exception"] = str(exception)
        LocalTasks.update_state(task_id, state=state, meta=record)

    cancel_token = Event()
    task_id = str(uuid.uuid4())
    callback = curry(to_status_percent, update_status)

    def go():
        try:
            fn(cancel_token, callback, *args, **kwargs)
            update_status(100, 100, "complete")
            LocalTasks.completed(task_id)
        except Exception as e:
            update_status(100, to_status_percent.total_percent, str(e), exception=e)
            LocalTasks.failed(task_id, exception=e)

    thread = Thread(target=go)
    LocalTasks.add(task_id, thread, cancel_token)
    thread.daemon = True
    thread.start()
    return task_id


def get_threaded_task_status(task_id):
    internal = LocalTasks.get(task_id)
    meta = internal.get("meta") or {}
    return {"state": internal["state"], **meta}
