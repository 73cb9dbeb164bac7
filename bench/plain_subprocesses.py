"""The cancellable sequence and the line reader of dorv.files.utils.subprocesses
in plain Python, with the native module's bounded release of the child."""
from subprocess import PIPE, CalledProcessError, Popen, TimeoutExpired


class CanceledError(Exception):
    pass


def cancelable_sequence(seq, cancel_token):
    for x in seq:
        if cancel_token is not None and cancel_token.is_set():
            raise CanceledError()
        yield x


def _release(p):
    if p.stdout is not None:
        p.stdout.close()
    if p.poll() is not None:
        return
    try:
        p.wait(timeout=5.0)
    except TimeoutExpired:
        p.kill()
        p.wait()


def run_and_terminate(cancel_token, *args, **popen_kwargs):
    kwargs = {"bufsize": 1, "stdout": PIPE, "universal_newlines": True}
    kwargs.update(popen_kwargs)
    with Popen(*args, **kwargs) as p:
        try:
            try:
                for line in p.stdout:
                    if cancel_token is not None and cancel_token.is_set():
                        raise CanceledError()
                    yield line
            except BaseException:
                p.terminate()
                raise
            p.terminate()
            p.wait(timeout=15.0)
            if p.returncode != 0:
                raise CalledProcessError(p.returncode, p.args)
        finally:
            _release(p)
