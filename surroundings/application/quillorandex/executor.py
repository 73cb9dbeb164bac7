"""The engine's task executor (stand-in): queued tasks run on a small pool of
background threads of the engine process."""
import concurrent.futures
import logging
import threading

logger = logging.getLogger(__name__)


class UnknownTask(LookupError):
    """No task is registered under the name queued."""


class TaskExecutor:
    def __init__(self, workers=4):
        self._tasks = {}
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="engine-task")
        self._futures = set()
        self._lock = threading.Lock()

    def register(self, name, body):
        self._tasks[name] = body

    def enqueue(self, task_name, *args, **kwargs):
        body = self._tasks.get(task_name)
        if body is None:
            raise UnknownTask(f"No task registered as {task_name!r}")
        future = self._pool.submit(self._run, task_name, body, args, kwargs)
        with self._lock:
            self._futures.add(future)
        future.add_done_callback(self._forget)
        return future

    @staticmethod
    def _run(task_name, body, args, kwargs):
        logger.info("Running task %s", task_name)
        try:
            return body(*args, **kwargs)
        except Exception:
            logger.exception("Task %s failed", task_name)
            raise

    def _forget(self, future):
        with self._lock:
            self._futures.discard(future)

    def wait_idle(self, timeout):
        """Waits until every task queued so far has ended; false on time-out."""
        with self._lock:
            pending = list(self._futures)
        _, not_done = concurrent.futures.wait(pending, timeout=timeout)
        return not not_done

    def shutdown(self, wait=True):
        self._pool.shutdown(wait=wait, cancel_futures=not wait)
