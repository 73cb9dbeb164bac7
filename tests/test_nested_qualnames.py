"""The functions that the modules make inside their functions carry the
qualnames Python gives nested definitions."""
import threading

from dorv.files.utils import chunkfetch
from dorv.tasks import threaded
from dorv.utils import threading_


def test_the_threaded_runners_thread_body_and_callback():
    release = threading.Event()
    seen = {}

    def job(cancel_token, callback):
        seen["callback"] = callback.__qualname__
        release.wait(10)

    task_id = threaded.work_in_thread(job)
    thread = threaded.LocalTasks.tasks[task_id]["thread"]
    try:
        assert thread._target.__qualname__ == "work_in_thread.<locals>.go"
    finally:
        release.set()
        thread.join(10)
    assert seen["callback"] == "curry.<locals>.inner"


def test_the_parallel_maps_item_task_and_submit_step(monkeypatch):
    seen = []
    real = threading_.ThreadPoolExecutor

    class RecordingPool(real):
        def submit(self, fn, *args, **kwargs):
            seen.append(fn.__qualname__)
            return super().submit(fn, *args, **kwargs)

    monkeypatch.setattr(threading_, "ThreadPoolExecutor", RecordingPool)
    assert list(threading_.async_map([1], lambda x: x)) == [1]
    assert seen == ["async_map.<locals>.submit", "async_map.<locals>.wrap_fn.<locals>.inner"]


def test_the_downloads_flushing_context(tmp_path, monkeypatch):
    seen = []

    def recording_iterate(sequence, contextmanager_fn, *args, **kwargs):
        seen.append(contextmanager_fn.__wrapped__.__qualname__)
        return iter(())

    monkeypatch.setattr(chunkfetch, "iterate_in_context", recording_iterate)
    assert list(chunkfetch.write_chunks(iter(()), str(tmp_path / "f"))) == []
    assert seen == ["write_chunks.<locals>.open_with_flush"]
