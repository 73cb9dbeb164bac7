"""The cancellable sequence and the child-process line reader, against real
child processes (`sh -c ...`)."""
import collections.abc
import gc
import os
import subprocess
import threading
import time
import traceback

import psutil
import pytest

from conftest import plain_version
from leakcheck import no_leaks  # noqa: F401

from dorv.files.utils.subprocesses import CalledProcessError, CanceledError, cancelable_sequence, run_and_terminate

pytestmark = pytest.mark.usefixtures("no_leaks")


def token(is_set=False):
    event = threading.Event()
    if is_set:
        event.set()
    return event


class Pulls:
    """An iterable that records what was pulled from it."""

    def __init__(self, items):
        self.items = list(items)
        self.pulled = []
        self.iterated = False

    def __iter__(self):
        self.iterated = True
        for item in self.items:
            self.pulled.append(item)
            yield item


def gone(pid, within=5.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.02)
    return False


# -- CanceledError ----------------------------------------------------------


def test_canceled_error_is_a_plain_error():
    assert CanceledError.__bases__ == (Exception,)
    assert CanceledError.__module__ == "dorv.files.utils.subprocesses"
    assert str(CanceledError()) == ""


# -- cancelable_sequence ----------------------------------------------------


@pytest.mark.parametrize(
    "items, cancel_token, expected",
    [
        ([1, 2, 3], None, [1, 2, 3]),
        ([1, 2, 3], token(), [1, 2, 3]),
        ([], token(is_set=True), []),  # no test after the last element
        ("ab", None, ["a", "b"]),
    ],
)
def test_cancelable_sequence_passes_elements(items, cancel_token, expected):
    assert list(cancelable_sequence(items, cancel_token)) == expected


def test_cancelable_sequence_is_a_lazy_generator():
    seq = Pulls([1, 2])
    gen = cancelable_sequence(seq, token())
    assert isinstance(gen, collections.abc.Generator)
    assert not seq.iterated
    assert next(gen) == 1
    assert seq.pulled == [1]


def test_token_set_before_first_pull_takes_one_element():
    seq = Pulls([1, 2, 3])
    gen = cancelable_sequence(seq, token(is_set=True))
    with pytest.raises(CanceledError) as caught:
        next(gen)
    assert caught.value.args == ()
    assert seq.pulled == [1]
    assert list(gen) == []


def test_token_set_while_holding_an_element():
    seq = Pulls([1, 2, 3])
    cancel = token()
    gen = cancelable_sequence(seq, cancel)
    assert next(gen) == 1
    cancel.set()
    with pytest.raises(CanceledError):
        next(gen)
    assert seq.pulled == [1, 2]


def test_token_set_after_the_last_element_ends_normally():
    cancel = token()
    gen = cancelable_sequence([1], cancel)
    assert next(gen) == 1
    cancel.set()
    with pytest.raises(StopIteration):
        next(gen)


def test_a_non_iterable_fails_at_the_first_pull():
    gen = cancelable_sequence(42, None)
    with pytest.raises(TypeError, match="not iterable"):
        next(gen)


def test_an_error_of_the_sequence_passes_unchanged():
    raised = ValueError("bad chunk")

    def chunks():
        yield 1
        raise raised

    gen = cancelable_sequence(chunks(), token())
    assert next(gen) == 1
    with pytest.raises(ValueError) as caught:
        next(gen)
    assert caught.value is raised
    assert "chunks" in "".join(traceback.format_tb(caught.value.__traceback__))


def test_closing_lets_the_sequence_go():
    closed = []

    def chunks():
        try:
            yield 1
            yield 2
        finally:
            closed.append(True)

    source = chunks()
    gen = cancelable_sequence(source, None)
    assert next(gen) == 1
    gen.close()
    del source
    gc.collect()
    assert closed == [True]
    assert list(gen) == []


# -- run_and_terminate ------------------------------------------------------


def sh(script):
    return ["sh", "-c", script]


def test_a_reader_never_pulled_starts_no_child(tmp_path):
    marker = tmp_path / "started"
    gen = run_and_terminate(None, sh("touch '%s'" % marker))
    del gen
    gc.collect()
    time.sleep(0.2)
    assert not marker.exists()


@pytest.mark.timeout(30)
@pytest.mark.parametrize(
    "script, options, expected",
    [
        ("printf 'a\\nb\\n'", {}, ["a\n", "b\n"]),
        ("printf 'a\\r\\nb\\rc\\nlast'", {}, ["a\n", "b\n", "c\n", "last"]),
        ("printf 'a\\nb\\r\\n'", {"universal_newlines": False}, [b"a\n", b"b\r\n"]),
        ("exit 0", {}, []),
        ("echo out; echo err >&2", {"stderr": subprocess.DEVNULL}, ["out\n"]),
    ],
)
def test_lines_of_a_child(script, options, expected):
    assert list(run_and_terminate(None, sh(script), **options)) == expected


@pytest.mark.timeout(30)
@pytest.mark.parametrize("command", [sh("echo one; echo two; exit 3"), "echo one; echo two; exit 3"])
def test_a_failed_child_raises_after_every_line(command):
    options = {"shell": True} if isinstance(command, str) else {}
    lines = []
    with pytest.raises(CalledProcessError) as caught:
        for line in run_and_terminate(token(), command, **options):
            lines.append(line)
    assert lines == ["one\n", "two\n"]
    assert caught.value.returncode == 3
    assert caught.value.cmd is command


@pytest.mark.timeout(30)
def test_a_child_still_running_at_the_end_of_its_output_is_terminated():
    # The request comes before the wait: the child's status is the termination's.
    gen = run_and_terminate(None, sh("echo a; exec >&-; exec sleep 30"))
    assert next(gen) == "a\n"
    start = time.monotonic()
    with pytest.raises(CalledProcessError) as caught:
        next(gen)
    assert caught.value.returncode == -15
    # A wait before the request would have run out its 15 s first.
    assert time.monotonic() - start < 15


def _first_line_then(way_out, holder, cancel):
    gen = holder.pop()
    assert next(gen).strip().isdigit()
    if way_out == "close":
        gen.close()
    elif way_out == "drop":
        del gen
        gc.collect()
    elif way_out == "throw":
        with pytest.raises(KeyError):
            gen.throw(KeyError("consumer"))
    elif way_out == "cancel":
        cancel.set()
        with pytest.raises(CanceledError):
            next(gen)


@pytest.mark.timeout(30)
@pytest.mark.parametrize("way_out", ["close", "drop", "throw", "cancel"])
def test_every_way_out_terminates_the_child(way_out, tmp_path):
    cancel = token()
    pidfile, asked = tmp_path / "pid", tmp_path / "asked"
    # The child notes the terminate request as it ends: a child that was
    # killed instead, once the release's wait ran out, leaves no note.
    gen = run_and_terminate(cancel, sh("trap 'echo TERM > \"%s\"; exit 0' TERM; echo $$ > '%s'; echo $$;"
                                       " while :; do echo tick; sleep 0.05; done" % (asked, pidfile)))
    holder = [gen]
    del gen
    _first_line_then(way_out, holder, cancel)
    pid = int(pidfile.read_text())
    assert gone(pid)
    assert asked.read_text() == "TERM\n"


@pytest.mark.timeout(40)
def test_a_child_that_ignores_the_request_is_killed_on_release(tmp_path):
    gen = run_and_terminate(None, sh("trap '' TERM; echo $$; exec sleep 60"))
    pid = int(next(gen))
    start = time.monotonic()
    gen.close()
    elapsed = time.monotonic() - start
    assert gone(pid, within=1)
    # Killed once the release's 5 s wait ran out, well before the 15 s one.
    assert 4 < elapsed < 15


@pytest.mark.timeout(60)
def test_the_final_wait_times_out_after_fifteen_seconds():
    gen = run_and_terminate(None, sh("trap '' TERM; echo $$; exec >&-; exec sleep 60"))
    pid = int(next(gen))
    start = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as caught:
        next(gen)
    assert caught.value.timeout == 15
    assert time.monotonic() - start >= 15
    assert gone(pid, within=10)


@pytest.mark.timeout(30)
def test_a_token_set_while_the_child_is_silent_is_seen_only_with_a_line():
    cancel = token()
    threading.Timer(0.2, cancel.set).start()
    # No line comes after the token is set: a normal end, with the status check.
    assert list(run_and_terminate(cancel, sh("sleep 0.6"))) == []
    with pytest.raises(CalledProcessError):
        list(run_and_terminate(cancel, sh("exit 4")))


def test_a_program_that_does_not_exist_fails_at_the_first_pull():
    gen = run_and_terminate(None, ["/nonexistent/program-for-the-test"])
    with pytest.raises(FileNotFoundError):
        next(gen)


@pytest.mark.timeout(30)
def test_taking_away_the_output_pipe_fails_and_still_ends_the_child():
    before = {p.pid for p in psutil.Process().children()}  # servers other tests started, if any
    gen = run_and_terminate(None, sh("exec sleep 30"), stdout=subprocess.DEVNULL)
    start = time.monotonic()
    with pytest.raises(TypeError):
        next(gen)
    # Terminated and waited for: no child is left by the time the error arrives.
    assert [p for p in psutil.Process().children() if p.pid not in before] == []
    # Ended by the request: a release that only waited would kill it after 5 s.
    assert time.monotonic() - start < 5


@pytest.mark.timeout(30)
def test_options_merge_over_the_defaults(tmp_path):
    (tmp_path / "here.txt").write_text("")
    env = dict(os.environ, GREETING="hello")
    lines = list(run_and_terminate(None, sh("echo $GREETING; ls"), cwd=str(tmp_path), env=env))
    assert lines == ["hello\n", "here.txt\n"]


# -- the collector ----------------------------------------------------------


class HoldingToken:
    """A cancel token never set, which holds whatever it is given: a cycle
    through the sequence that polls it."""

    held = None

    def is_set(self):
        return False


@pytest.mark.timeout(30)
@pytest.mark.parametrize("plain", [False, True], ids=["native", "plain"])
def test_a_dropped_cycle_through_a_started_reader_ends_its_child(plain):
    reader = plain_version("subprocesses").run_and_terminate if plain else run_and_terminate
    cancel = HoldingToken()
    gen = reader(cancel, sh("echo $$; while :; do echo tick; sleep 0.05; done"))
    cancel.held = gen
    pid = int(next(gen))
    assert next(gen) == "tick\n"
    del gen, cancel
    gc.collect()
    assert gone(pid, within=5)


@pytest.mark.parametrize("plain", [False, True], ids=["native", "plain"])
@pytest.mark.parametrize("through", ["token", "iterator"])
def test_a_dropped_cycle_through_a_started_cancelable_sequence_is_collected(plain, through):
    sequence = plain_version("subprocesses").cancelable_sequence if plain else cancelable_sequence
    cancel = HoldingToken()
    ended = []

    def items(holder):
        try:
            while True:
                yield holder
        finally:
            ended.append("items closed")

    holder = HoldingToken()
    gen = sequence(items(holder), cancel)
    (cancel if through == "token" else holder).held = gen
    next(gen)
    next(gen)
    del gen, cancel, holder
    gc.collect()
    assert ended == ["items closed"]
