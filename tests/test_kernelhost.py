"""The engine server's start, as a real process."""
import json
import os
import signal
import subprocess
import time
import urllib.request

import pytest
from conftest import PYTHON, ROOT, TREE

LAUNCHER = os.path.join(ROOT, "scripts", "kernelhost.py")
LINE_FORMAT = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - %s - %s:\d+ - %s"


def engine_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = TREE
    env.pop("QX_RENDER_LOG_LEVEL", None)
    env.pop("WERKZEUG_RUN_MAIN", None)
    env.update(extra)
    return env


def run_launcher(*args, **env):
    return subprocess.run([PYTHON, LAUNCHER, *args], env=engine_env(**env), capture_output=True, text=True, timeout=60)


def run_python(program, **env):
    return subprocess.run([PYTHON, "-c", program], env=engine_env(**env), capture_output=True, text=True, timeout=60)


def test_help_lists_the_debug_option_after_error_reporting_is_set_up():
    done = run_launcher("-h", QX_RENDER_LOG_LEVEL="DEBUG")
    assert done.returncode == 0
    assert "-d, --debug  Run in debug mode" in done.stdout
    assert done.stdout.index("Error reporting set up") < done.stdout.index("usage:")
    assert "HTTP layer loaded" not in done.stdout


def test_help_at_the_default_level_prints_the_usage_alone():
    done = run_launcher("-h")
    assert done.returncode == 0
    assert done.stdout.startswith("usage: ") and "Error reporting set up" not in done.stdout


def test_unknown_option_ends_with_status_2():
    done = run_launcher("--bogus")
    assert done.returncode == 2
    assert "usage:" in done.stderr and "unrecognized arguments: --bogus" in done.stderr
    assert "HTTP layer loaded" not in done.stdout


def test_positional_argument_is_refused():
    assert run_launcher("extra").returncode == 2


def test_import_under_its_dotted_name_sets_values_and_starts_no_server():
    done = run_python(
        "import quillorandex.kernelhost as k\n"
        "print(k.PORT_RENDERING_KERNEL, k.COMMIT_ID, k.APP_VARIABLES['BuildVariables']['CommitId'], callable(k.main))"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "5001 development development True"


@pytest.mark.parametrize(
    "level, debug_shown",
    [(None, False), ("DEBUG", True), ("WARNING", False)],
)
def test_log_level_comes_from_the_environment(level, debug_shown):
    env = {} if level is None else {"QX_RENDER_LOG_LEVEL": level}
    done = run_python(
        "import logging, quillorandex.kernelhost\n"
        "logging.getLogger('quillorandex.somewhere').debug('a debug line')\n"
        "logging.getLogger('quillorandex.somewhere').info('an info line')\n"
        "logging.getLogger('quillorandex.somewhere').warning('a warning line')\n",
        **env,
    )
    assert done.returncode == 0, done.stderr
    assert ("a debug line" in done.stdout) == debug_shown
    assert ("an info line" in done.stdout) == (level != "WARNING")
    import re

    assert re.search(LINE_FORMAT % ("WARNING", "quillorandex.somewhere", "a warning line"), done.stdout)


def test_unknown_log_level_fails_the_import():
    done = run_python("import quillorandex.kernelhost", QX_RENDER_LOG_LEVEL="LOUD")
    assert done.returncode == 1
    assert "ValueError: Unknown level: 'LOUD'" in done.stderr


def test_build_variables_without_commit_id_fail_the_import_after_logging_is_set(tmp_path):
    variables = tmp_path / "vars.json"
    variables.write_text(json.dumps({"BuildVariables": {"Version": "1"}}))
    done = run_python(
        "import logging, sys\n"
        "try:\n"
        "    import quillorandex.kernelhost\n"
        "except KeyError as e:\n"
        "    print('KeyError', e, 'quillorandex.kernelhost' in sys.modules, bool(logging.getLogger().handlers))\n",
        QX_APP_VARIABLES=str(variables),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "KeyError 'CommitId' False True"


def wait_for_server(process, url, deadline_seconds=30):
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("the server ended early: " + process.stdout.read())
        try:
            with urllib.request.urlopen(url, timeout=2) as answer:
                return answer.status, dict(answer.headers), json.loads(answer.read())
        except OSError:
            time.sleep(0.2)
    raise AssertionError("the server did not answer within %s s" % deadline_seconds)


@pytest.fixture
def server(engine_port):
    started = []

    def start(*args):
        process = subprocess.Popen(
            [PYTHON, LAUNCHER, *args],
            env=engine_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            start_new_session=True,  # the development server's reloader runs a child: stop the whole group
        )
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(10)


@pytest.mark.timeout(90)
@pytest.mark.parametrize(
    "args, server_header",
    [((), "waitress"), (("--debug",), "Werkzeug"), (("-d",), "Werkzeug")],
)
def test_server_answers_on_port_5001(server, engine_port, args, server_header):
    process = server(*args)
    status, headers, body = wait_for_server(process, "http://127.0.0.1:%d/healthy" % engine_port)
    assert status == 200 and body == {"healthy": True}
    assert headers["Server"].startswith(server_header)


MAIN_CALLS = (
    "import sys, quillorandex.api.base as base, quillorandex.kernelhost as k\n"
    "calls = []\n"
    "class App:\n"
    "    def run(self, **kw): calls.append(('run', sorted(kw.items())))\n"
    "k.get_preview_cache = lambda: calls.append(('get_preview_cache',)) or 'the cache'\n"
    "base.create_app = lambda **kw: calls.append(('create_app', sorted(kw.items()))) or App()\n"
    "k.serve = lambda app, **kw: calls.append(('serve', type(app).__name__, sorted(kw.items())))\n"
    "k.PORT_RENDERING_KERNEL = 5999\n"
    "sys.argv = ['kernelhost'] + sys.argv[1:]\n"
    "print(repr(k.main()), calls)\n"
)


@pytest.mark.parametrize(
    "args, server_call",
    [
        ((), "('serve', 'App', [('expose_tracebacks', True), ('host', '0.0.0.0'), ('port', 5999)])"),
        (("-d",), "('run', [('debug', True), ('host', '0.0.0.0'), ('port', 5999)])"),
    ],
)
def test_main_builds_the_app_with_the_preview_cache_then_serves_it(args, server_call):
    done = subprocess.run([PYTHON, "-c", MAIN_CALLS, *args], env=engine_env(), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == (
        "None [('get_preview_cache',), ('create_app', [('preview_cache', 'the cache')]), %s]" % server_call
    )
