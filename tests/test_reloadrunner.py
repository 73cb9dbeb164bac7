"""The worker reload command. `pkill` and `celery` are stand-in programs first
(and only) on PATH that record their arguments and exit, so no real process
is ever killed or started by these tests."""
import os
import signal
import stat
import subprocess
import sys
import time

import pytest

from leakcheck import no_leaks  # noqa: F401

from conftest import PYTHON

pytestmark = [pytest.mark.usefixtures("no_leaks"), pytest.mark.timeout(60)]

KILL_WORDS = ["pkill", "-f", "celery -A dorv worker"]
WORKER_WORDS = ["celery", "-A", "dorv", "worker", "--hostname", "dorvworker", "--loglevel=DEBUG", "--queues=dorv"]

STUB = """#!/bin/sh
# Records its name and arguments, one per field, then ends.
{ printf '%s' "${0##*/}"; for a in "$@"; do printf '|%s' "$a"; done; printf '\\n'; } >> "$STUB_LOG"
sleep 0.2
printf '%s done\\n' "${0##*/}" >> "$STUB_LOG"
exit 1
"""


@pytest.fixture
def stubs(tmp_path, monkeypatch):
    """A PATH that holds only the stand-in programs; what they recorded."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("pkill", "celery"):
        path = bin_dir / name
        path.write_text(STUB)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    log = tmp_path / "calls.log"
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.setenv("STUB_LOG", str(log))

    class Stubs:
        path = bin_dir

        @staticmethod
        def calls():
            return [line.split("|") for line in log.read_text().splitlines()] if log.exists() else []

    return Stubs


@pytest.fixture
def reloadrunner():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "dorv.settings")
    import django

    django.setup()
    from dorv.api.management.commands import reloadrunner

    return reloadrunner


def test_module_body(reloadrunner):
    from django.core.management.base import BaseCommand

    assert reloadrunner.Command.__bases__ == (BaseCommand,)
    assert reloadrunner.shlex.__name__ == "shlex" and reloadrunner.subprocess is subprocess
    assert reloadrunner.Command.help == BaseCommand.help


def test_restart_celery_ends_the_old_worker_then_runs_one(reloadrunner, stubs):
    assert reloadrunner.restart_celery() is None
    # Each program was waited for: the worker started after the kill line
    # ended, and the call returned after the worker ended; statuses ignored.
    assert stubs.calls() == [KILL_WORDS, ["pkill done"], WORKER_WORDS, ["celery done"]]


def test_a_missing_program_fails_and_starts_no_worker(reloadrunner, stubs):
    (stubs.path / "pkill").unlink()
    with pytest.raises(FileNotFoundError):
        reloadrunner.restart_celery()
    assert stubs.calls() == []


def test_handle_prints_then_runs_under_the_reloader(reloadrunner, monkeypatch, capsys):
    runs = []

    def run_with_reloader(main_func):
        runs.append((capsys.readouterr().out, main_func))

    monkeypatch.setattr(reloadrunner.autoreload, "run_with_reloader", run_with_reloader)
    command = reloadrunner.Command()
    for _ in range(2):
        assert command.handle("ignored", verbosity=1) is None
    expected = ("Starting celery worker with autoreload...\n", reloadrunner.restart_celery)
    assert runs == [expected, expected]


def manage(args, env, **kwargs):
    return subprocess.Popen([PYTHON, "-m", "dorv.manage", *args], env=env, **kwargs)


def test_manage_lists_the_command(tree_env):
    process = manage(["help"], tree_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = process.communicate(timeout=50)
    assert process.returncode == 0, err
    assert "reloadrunner" in out.split("[api]")[1]


def test_manage_runs_the_worker_and_restarts_it_on_a_change(tree_env, stubs, tmp_path):
    # A settings module of the test's own, so that changing it is safe.
    settings_dir = tmp_path / "site"
    settings_dir.mkdir()
    settings = settings_dir / "reload_test_settings.py"
    settings.write_text("from dorv.settings import *  # noqa\n")
    env = dict(tree_env)
    env.update(
        PATH=str(stubs.path),
        STUB_LOG=os.environ["STUB_LOG"],
        PYTHONPATH=os.pathsep.join([str(settings_dir), tree_env["PYTHONPATH"]]),
        DJANGO_SETTINGS_MODULE="reload_test_settings",
        DORV_BASE_DIR=str(tmp_path),
    )
    out_path = tmp_path / "out.txt"
    with open(out_path, "w") as out:
        # Its own session: the stop below reaches only this command's processes.
        process = manage(["reloadrunner"], env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:

        def wait_for(count):
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if stubs.calls().count(WORKER_WORDS) >= count and ["celery done"] in stubs.calls()[-1:]:
                    return True
                assert process.poll() is None, out_path.read_text()
                time.sleep(0.1)
            return False

        assert wait_for(1), out_path.read_text()
        assert stubs.calls() == [KILL_WORDS, ["pkill done"], WORKER_WORDS, ["celery done"]]
        stamp = time.time()
        deadline = time.monotonic() + 20
        while stubs.calls().count(WORKER_WORDS) < 2 and time.monotonic() < deadline:
            stamp += 2
            os.utime(settings, (stamp, stamp))
            time.sleep(1.5)
        assert wait_for(2), out_path.read_text()
        assert stubs.calls()[4:] == [KILL_WORDS, ["pkill done"], WORKER_WORDS, ["celery done"]]
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=10)
    assert out_path.read_text().startswith("Starting celery worker with autoreload...\n")
