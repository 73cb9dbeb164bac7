"""async_map of dorv.utils.threading_ in plain Python: the items run on a
pool of the default size, the results come out in the order they complete,
through the host's SimpleQueue as in the native module."""
from concurrent.futures import ThreadPoolExecutor
from queue import Empty, SimpleQueue
from threading import Event

_default_token = Event()


class _ItemFailure:
    def __init__(self, error):
        self.error = error


def wrap_fn(f, q):
    def inner(val):
        try:
            result = f(val)
        except Exception as e:
            q.put(e)
            return
        except BaseException as e:
            q.put(_ItemFailure(e))
            raise
        q.put(result)

    return inner


def submit(executor, wrapped_fn, items):
    ret = 0
    for item in items:
        executor.submit(wrapped_fn, item)
        ret += 1
    return ret


def async_map(input, fn, cancel_token=_default_token):
    output = SimpleQueue()
    f = wrap_fn(fn, output)
    with ThreadPoolExecutor() as executor:
        map_future = executor.submit(submit, executor, f, input)
        num_yielded = 0
        num_submitted = None
        while True:
            if cancel_token.is_set():
                break
            if num_submitted is None and map_future.done():
                num_submitted = map_future.result()
            if num_submitted is not None and num_submitted == num_yielded:
                break
            try:
                cur = output.get(True, 0.5)
            except Empty:
                continue
            if isinstance(cur, _ItemFailure):
                raise cur.error
            if isinstance(cur, Exception):
                raise cur
            yield cur
            num_yielded += 1
