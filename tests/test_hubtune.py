"""Machine-learning runtime support: TFHUB_CACHE_DIR from the back end's
answer, GPU memory growth through the engine utilities."""
import inspect
import logging
import os

import pytest

from quillorandex import utils
from quillorandex.resources import hubtune

LOGGER = "quillorandex.resources.hubtune"


class Backend:
    """Back-end client: answers with `answer`, or raises it when it is an error."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def get_tf_hub_cache_dir(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.fixture(autouse=True)
def environment(monkeypatch):
    monkeypatch.setenv("TFHUB_CACHE_DIR", "/earlier")
    monkeypatch.setattr(utils._GpuState, "growth_enabled", False)


@pytest.fixture
def growth_calls(monkeypatch):
    calls = []
    real = utils.allow_memory_growth_on_gpus

    def recording():
        calls.append(1)
        return real()

    monkeypatch.setattr(utils, "allow_memory_growth_on_gpus", recording)
    return calls


def lines(caplog):
    return [(r.levelname, r.getMessage(), r.exc_info is not None) for r in caplog.records if r.name == LOGGER]


def test_default_flag_sets_only_the_variable(growth_calls, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    reqscope = {"user_id": "u1"}
    backend = Backend({"tf_hub_cache_dir": "/cache/u1", "other": 1})
    support = hubtune.TensorflowSupportAccess(backend)
    assert support.set_tf_dependencies(reqscope) is None
    assert os.environ["TFHUB_CACHE_DIR"] == "/cache/u1"
    assert backend.calls == [((reqscope,), {})] and backend.calls[0][0][0] is reqscope
    assert growth_calls == [] and lines(caplog) == []


def test_growth_is_switched_on_then_reported_as_already_enabled(growth_calls, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    support = hubtune.TensorflowSupportAccess(Backend({"tf_hub_cache_dir": "/c"}), enable_tf_gpu_memory_growth=1)
    support.set_tf_dependencies({})
    assert utils._GpuState.growth_enabled and lines(caplog) == []
    support.set_tf_dependencies({})  # the engine utilities now raise RuntimeError
    assert growth_calls == [1, 1]
    assert lines(caplog) == [("INFO", "Memory growth already enabled.", False)]


def test_an_answer_without_the_folder_is_logged_and_growth_still_runs(growth_calls, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    support = hubtune.TensorflowSupportAccess(Backend({"folder": "/x"}), True)
    assert support.set_tf_dependencies({}) is None
    assert os.environ["TFHUB_CACHE_DIR"] == "/earlier"
    assert lines(caplog) == [("ERROR", "Failed to set the tfhub environment variable.", True)]
    assert growth_calls == [1]


@pytest.mark.parametrize(
    "answer, logged",
    [
        (ConnectionError("backend down"), [("ERROR", True)]),  # none answer: TypeError on the lookup
        ({"tf_hub_cache_dir": 42}, []),  # not text: TypeError on the environment write
    ],
    ids=["backend-fails", "folder-not-text"],
)
def test_type_errors_stop_before_memory_growth(growth_calls, caplog, answer, logged):
    caplog.set_level(logging.INFO, logger=LOGGER)
    support = hubtune.TensorflowSupportAccess(Backend(answer), True)
    with pytest.raises(TypeError):
        support.set_tf_dependencies({})
    assert os.environ["TFHUB_CACHE_DIR"] == "/earlier"
    assert growth_calls == []
    assert [(level, trace) for level, _, trace in lines(caplog)] == logged


def test_the_variable_is_written_when_unset(monkeypatch):
    monkeypatch.delenv("TFHUB_CACHE_DIR")
    hubtune.TensorflowSupportAccess(Backend({"tf_hub_cache_dir": "/new é"})).set_tfhub_env_var({})
    assert os.environ["TFHUB_CACHE_DIR"] == "/new é"


def test_missing_folder_leaves_an_unset_variable_unset(monkeypatch):
    monkeypatch.delenv("TFHUB_CACHE_DIR")
    hubtune.TensorflowSupportAccess(Backend({})).set_tfhub_env_var({})
    assert "TFHUB_CACHE_DIR" not in os.environ


def test_the_folder_query_answers_none_for_any_backend_failure(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    support = hubtune.TensorflowSupportAccess(Backend(KeyError("x")))
    assert support.get_tfhub_cache_directory({}) is None
    assert [(level, trace) for level, _, trace in lines(caplog)] == [("ERROR", True)]
    answer = {"tf_hub_cache_dir": "/c"}
    assert hubtune.TensorflowSupportAccess(Backend(answer)).get_tfhub_cache_directory({}) is answer


def test_an_interrupt_of_the_backend_call_passes():
    with pytest.raises(KeyboardInterrupt):
        hubtune.TensorflowSupportAccess(Backend(KeyboardInterrupt())).get_tfhub_cache_directory({})


@pytest.mark.parametrize("error", [ValueError("no GPU"), OSError("device")])
def test_other_growth_errors_pass_through(monkeypatch, error):
    def failing():
        raise error

    monkeypatch.setattr(utils, "allow_memory_growth_on_gpus", failing)
    support = hubtune.TensorflowSupportAccess(Backend({"tf_hub_cache_dir": "/c"}), True)
    with pytest.raises(type(error)) as caught:
        support.set_tf_dependencies({})
    assert caught.value is error
    assert os.environ["TFHUB_CACHE_DIR"] == "/c"


@pytest.mark.parametrize("flag", [None, 0, "", "yes", [1]])
def test_the_property_is_the_flag_as_given(flag):
    marker = object() if flag == "yes" else flag
    support = hubtune.TensorflowSupportAccess(Backend({}), marker)
    assert support.enable_tf_gpu_memory_growth is marker
    assert support._enable_tf_gpu_memory_growth is marker


def test_interface():
    cls = hubtune.TensorflowSupportAccess
    assert cls.__bases__ == (object,)
    assert [n for n in vars(cls) if not n.startswith("__")] == [
        "enable_tf_gpu_memory_growth", "get_tfhub_cache_directory", "set_tf_dependencies",
        "set_tfhub_env_var", "_maybe_allow_memory_growth_on_gpus",
    ]
    assert str(inspect.signature(cls)) == "(dorv, enable_tf_gpu_memory_growth=False)"
    assert hubtune.TensorflowSupportAccess(Backend({})).enable_tf_gpu_memory_growth is False
    assert hubtune.utils is utils and hubtune.logger.name == LOGGER
