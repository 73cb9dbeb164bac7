"""Loading rules, held by every module built and by the test modules."""
import glob
import importlib.machinery
import os
import subprocess
import sys

import pytest
from conftest import PYTHON, TESTMODS, TREE

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]


def built_modules():
    names = []
    for path in glob.glob(os.path.join(TREE, "**", "*" + SUFFIX), recursive=True):
        relative = os.path.relpath(path, TREE)[: -len(SUFFIX)]
        names.append(relative.replace(os.sep, "."))
    return sorted(names)


# What every child needs before importing a module: the back end's Django
# settings on a throw-away database, and a display-less plotting backend.
PRELUDE = """
import os, sys, tempfile, warnings
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "dorv.settings")
os.environ.setdefault("DORV_DATABASE", os.path.join(tempfile.mkdtemp(), "db.sqlite3"))
os.environ.setdefault("MPLBACKEND", "Agg")
warnings.filterwarnings("error", message="compiletime version", category=RuntimeWarning)
try:
    import django
    django.setup()
except Exception as e:
    print("no django:", e, file=sys.stderr)
"""


def run_child(program, extra_env=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([TREE, TESTMODS])
    env.pop("QX_RENDER_LOG_LEVEL", None)
    env.update(extra_env or {})
    return subprocess.run([PYTHON, "-c", PRELUDE + program], env=env, capture_output=True, text=True, timeout=120)


def test_every_deliverable_is_built():
    assert len(built_modules()) >= 4


@pytest.mark.timeout(300)
@pytest.mark.parametrize("name", built_modules())
def test_module_loads_once_per_process_and_refuses_another_interpreter(name):
    program = f"""
import importlib, sys
import _xxsubinterpreters as interpreters
first = importlib.import_module({name!r})
del sys.modules[{name!r}]
again = importlib.import_module({name!r})
assert again is first, "a repeated import must give the module already made"
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import " + {name!r})
except interpreters.RunFailedError as e:
    print("refused:", e)
else:
    print("second interpreter was not refused")
finally:
    interpreters.destroy(interp)
"""
    done = run_child(program)
    assert done.returncode == 0, done.stderr
    assert (
        "refused: <class 'ImportError'>: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process." in done.stdout
    ), done.stdout + done.stderr


def test_version_mismatch_warns_and_loads():
    program = """
import warnings
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    import qx_loading
print(qx_loading.LOADED)
for w in caught:
    print(w.category.__name__, w.message)
"""
    done = run_child(program.replace('warnings.simplefilter("always")', 'warnings.resetwarnings(); warnings.simplefilter("always")'))
    assert done.returncode == 0, done.stderr
    running = "%d.%d" % sys.version_info[:2]
    assert done.stdout.splitlines() == [
        "True",
        f"RuntimeWarning compiletime version 3.7 of module 'qx_loading' does not match runtime version {running}",
    ]


def test_failing_body_fails_the_import_and_a_later_import_starts_again():
    program = """
import builtins, os, sys
try:
    import qx_loading
except RuntimeError as e:
    print("failed:", e)
print("qx_loading" in sys.modules)
del os.environ["QX_LOADING_FAIL_BODY"]
import qx_loading
print(qx_loading.LOADED, builtins._qx_loading_body_runs)
"""
    done = run_child("warnings.resetwarnings()\n" + program, {"QX_LOADING_FAIL_BODY": "1"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "failed: body failed on purpose",
        "False",
        "True ['qx_loading', 'qx_loading']",
    ]
