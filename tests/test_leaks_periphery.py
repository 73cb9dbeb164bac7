"""Model archives, runtime support, the GPU average and the usage events driven
many times, error paths included: no growth in allocated blocks."""
import math
import types

import pytest
from leakcheck import block_growth

from quillorandex import hardware, utils
from quillorandex.resources import graphpack, hubtune
from quillorandex.tracking import contactbind, fitbegin, fithalt

ALLOWED_GROWTH = 2_000


class Backend:
    def __init__(self, answers):
        self.answers = answers
        self.i = 0

    def get_tf_hub_cache_dir(self, reqscope):
        self.i += 1
        answer = self.answers[self.i % len(self.answers)]
        if isinstance(answer, Exception):
            raise answer
        return answer


def support_workload():
    support = hubtune.TensorflowSupportAccess(Backend([{"tf_hub_cache_dir": "/c"}, {}, KeyError("k"), ValueError("v")]), True)

    def step():
        try:
            support.set_tf_dependencies({})
        except TypeError:
            pass
        support.get_tfhub_cache_directory({})

    return step


class Tracker:
    def emit(self, name, reqscope, payload):
        pass


def events_workload():
    tracker = Tracker()
    graph = {"a": {"type": "Dense"}}

    def step():
        fitbegin.send_fitbegin(tracker, {}, "m", graph)
        fithalt.send_fithalt(tracker, {}, "m", graph, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0.5, [{"loss": 1.0}])
        contactbind.send_contactbind(tracker, {"user_email": "e"})

    return step


def gpu_workload():
    gpus = [types.SimpleNamespace(load=0.5), types.SimpleNamespace(load=math.nan)]
    fine = types.SimpleNamespace(getGPUs=lambda: gpus)

    def failing():
        raise RuntimeError("smi")

    broken = types.SimpleNamespace(getGPUs=failing)
    stats = hardware.HardwareStats.__new__(hardware.HardwareStats)
    real = hardware.GPUtil

    def step():
        try:
            hardware.GPUtil = fine
            stats._get_gpu_usage()
            hardware.GPUtil = broken
            stats._get_gpu_usage()
        finally:
            hardware.GPUtil = real

    return step


def archive_workload(folder):
    access = graphpack.ModelArchivesAccess()
    extra = folder / "extra.bin"
    extra.write_bytes(b"x" * 100)
    target = str(folder / "model.zip")

    def step():
        access.write(target, {"a": [1, 2]}, extra_paths={str(extra): None})
        access.read(target)
        try:
            access.write(target, extra_paths={str(folder / "missing"): None})
        except FileNotFoundError:
            pass

    return step


@pytest.mark.timeout(600)
@pytest.mark.parametrize(
    "make_step, calls",
    [(lambda _: support_workload(), 30_000), (lambda _: events_workload(), 30_000), (lambda _: gpu_workload(), 30_000), (archive_workload, 3_000)],
    ids=["support", "events", "gpu", "archives"],
)
def test_no_growth_over_many_calls(tmp_path, monkeypatch, make_step, calls):
    monkeypatch.setenv("TFHUB_CACHE_DIR", "/earlier")
    monkeypatch.setattr(utils._GpuState, "growth_enabled", True)
    # Keep log records from piling up in the capture handler.
    monkeypatch.setattr(hubtune, "logger", types.SimpleNamespace(exception=lambda *a: None, info=lambda *a: None))
    monkeypatch.setattr(graphpack, "logger", types.SimpleNamespace(info=lambda *a: None))
    growth = block_growth(make_step(tmp_path), calls, warm_up=500)
    assert growth < ALLOWED_GROWTH, "%d blocks more after %d calls" % (growth, calls)
