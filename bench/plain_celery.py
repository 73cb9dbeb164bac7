"""The Celery job runner of dorv.tasks.celery in plain Python, with the
native module's own choices: the status is read from one backend record,
and a "SUCCESS" progress report is written past the backend's final-state
guard (here only the plain update_state path: the stand-in backend has no
guard)."""
from threading import Event, Thread
from time import sleep

from dorv.celery import app as celery_app
from dorv.tasks.util import to_status_percent


def curry(fn, arg):
    def inner(*args, **kwargs):
        return fn(arg, *args, **kwargs)

    return inner


def is_running(task_id):
    answer = celery_app.control.inspect().active()
    for worker_tasks in (answer or {}).values():
        for record in worker_tasks:
            if record["id"] == task_id:
                return True
    return False


def start_canceler(task_id):
    cancel_token = Event()

    def is_canceled():
        with celery_app.backend.client as client:
            return client.exists("task_cancel:" + str(task_id)) != 0

    def poll_for_cancellation():
        while not is_canceled() and not cancel_token.is_set() and is_running(task_id):
            sleep(0.1)
        cancel_token.set()

    poller = Thread(target=poll_for_cancellation)
    poller.daemon = True
    poller.start()
    return cancel_token


def work_in_celery(task, fn, *args, **kwargs):
    def update_status(expected, so_far, message):
        state = "SUCCESS" if expected == so_far else "STARTED"
        task.update_state(state=state, meta={"expected": expected, "so_far": so_far, "message": message})

    callback = curry(to_status_percent, update_status)
    task_id = task.request.id
    cancel_token = start_canceler(task_id)
    try:
        fn(cancel_token, callback, *args, **kwargs)
    finally:
        cancel_token.set()


def enqueue_celery(task_name, *args, **kwargs):
    handle = celery_app.tasks[task_name].delay(*args, **kwargs)
    celery_app.backend.store_result(handle.id, {"message": "Queued " + str(task_name) + " task for " + str(args)},
                                    "PENDING")
    return handle.id


def get_celery_task_status(task_id):
    meta = celery_app.backend.get_task_meta(task_id, cache=False)
    info = meta.get("result")
    state = meta.get("status")
    if info:
        if isinstance(info, Exception):
            return {"state": "FAILED"}
        return {"state": state, **info}
    if state == "SUCCESS":
        return {"state": "SUCCESS"}
    return None


def set_cancel_flag(task_id):
    with celery_app.backend.client as client:
        client.setex("task_cancel:" + str(task_id), 1800, "1")


def cancel_celery_task(task_id):
    celery_app.control.revoke(task_id)
    set_cancel_flag(task_id)
