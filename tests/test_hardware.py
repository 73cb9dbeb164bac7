"""Hardware sampler: real psutil figures on a daemon thread, the GPU average,
every way the thread ends, and the GPU layer over nvidia-smi.

Tests that start a sampler thread run it in a child process, so that no
sampler outlives its test."""
import json
import math
import os
import stat
import subprocess
import sys
import textwrap
import types

import pytest

from conftest import PYTHON, TREE
from quillorandex import hardware

import GPUtil  # the real package when installed, else the layer beside the packages


def bare_stats():
    """An instance without its sampler thread, for the one-shot measurements."""
    return hardware.HardwareStats.__new__(hardware.HardwareStats)


def fake_gputil(loads=None, error=None):
    def getGPUs():
        if error is not None:
            raise error
        return [types.SimpleNamespace(load=load) for load in loads]

    return types.SimpleNamespace(getGPUs=getGPUs)


@pytest.mark.parametrize(
    "loads, expected",
    [
        ([], ""),
        ([0.005], 1),
        ([0.0], 1),
        ([0.5], 50.0),
        ([0.5, math.nan], 25.0),
        ([math.nan, math.nan], 1),
        ([0.25, 0.75, 1.0], 200.0 / 3),
        ([0.0199], 1.99),
    ],
)
def test_gpu_average(monkeypatch, loads, expected):
    monkeypatch.setattr(hardware, "GPUtil", fake_gputil(loads))
    got = bare_stats()._get_gpu_usage()
    assert got == pytest.approx(expected) if isinstance(expected, float) else got == expected
    assert type(got) is type(expected)


@pytest.mark.parametrize("error", [RuntimeError("smi"), OSError("no device"), ValueError("bad")])
def test_a_failed_gpu_query_reads_as_no_gpu(monkeypatch, error):
    monkeypatch.setattr(hardware, "GPUtil", fake_gputil(error=error))
    assert bare_stats()._get_gpu_usage() == ""


@pytest.mark.parametrize("gpus, error", [([types.SimpleNamespace()], AttributeError), ([types.SimpleNamespace(load=math.inf)], OverflowError)])
def test_errors_after_the_query_pass_out(monkeypatch, gpus, error):
    monkeypatch.setattr(hardware, "GPUtil", types.SimpleNamespace(getGPUs=lambda: gpus))
    with pytest.raises(error):
        bare_stats()._get_gpu_usage()


def test_cpu_and_memory_are_psutil_figures():
    import psutil

    stats = bare_stats()
    cpu = stats._get_cpu_usage()
    mem = stats._get_mem_usage()
    assert isinstance(cpu, float) and 0.0 <= cpu <= 100.0
    assert isinstance(mem, float) and abs(mem - psutil.virtual_memory().percent) < 10


# A child process that starts a sampler, watches it and prints what it saw.
CHILD_HEAD = textwrap.dedent(
    """
    import json, math, sys, threading, time, types
    from quillorandex import hardware

    def figures(s):
        return [s.cpu_usage, s.gpu_usage, s.mem_usage]

    def wait_for(predicate, limit=10.0):
        end = time.monotonic() + limit
        while not predicate():
            if time.monotonic() > end:
                raise SystemExit("timed out")
            time.sleep(0.005)

    def samplers():
        return [t for t in threading.enumerate() if t is not threading.main_thread()]

    class Counting(hardware.HardwareStats):
        passes = 0
        def _get_cpu_usage(self):
            type(self).passes += 1
            return super()._get_cpu_usage()
    """
)


def run_child(body, tmp_path, path=None):
    env = dict(os.environ, PYTHONPATH=TREE)
    env["PATH"] = path if path is not None else str(tmp_path)  # no nvidia-smi unless a test puts one there
    run = subprocess.run([PYTHON, "-c", CHILD_HEAD + textwrap.dedent(body)], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "FATAL" not in run.stderr and "Segmentation" not in run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1]), run.stderr


@pytest.mark.timeout(90)
def test_sampler_starts_at_zero_then_keeps_real_figures(tmp_path):
    seen, stderr = run_child(
        """
        gate = threading.Event()
        class Gated(Counting):  # the first pass waits until the figures were read
            def _get_cpu_usage(self):
                gate.wait(10)
                return super()._get_cpu_usage()
        s = Gated(refresh_interval=0.01)
        start = figures(s)
        start_types = [type(v).__name__ for v in start]
        gate.set()
        wait_for(lambda: Gated.passes >= 5)
        wait_for(lambda: s.mem_usage != 0)
        print(json.dumps({"start": start, "start_types": start_types, "now": figures(s),
                          "types": [type(v).__name__ for v in figures(s)], "threads": [(t.daemon, t.is_alive()) for t in samplers()]}))
        """,
        tmp_path,
    )
    assert seen["start"] == [0, 0, 0] and seen["start_types"] == ["int", "int", "int"]
    cpu, gpu, mem = seen["now"]
    assert seen["types"] == ["float", "str", "float"] and gpu == ""
    assert 0 <= cpu <= 100 and 0 < mem <= 100
    assert seen["threads"] == [[True, True]]
    assert stderr == ""


@pytest.mark.timeout(90)
def test_process_exit_with_samplers_running_is_clean(tmp_path):
    for _ in range(5):
        seen, stderr = run_child(
            """
            ss = [hardware.HardwareStats(refresh_interval=0) for _ in range(6)]
            wait_for(lambda: all(s.mem_usage != 0 for s in ss))
            print(json.dumps(len(samplers())))
            """,
            tmp_path,
        )
        assert seen == 6 and stderr == ""


@pytest.mark.timeout(90)
def test_negative_interval_keeps_the_first_pass_and_ends_the_thread(tmp_path):
    seen, stderr = run_child(
        """
        s = Counting(refresh_interval=-1)
        wait_for(lambda: not samplers())
        first = figures(s)
        time.sleep(0.2)
        print(json.dumps({"first": first, "later": figures(s), "passes": Counting.passes}))
        """,
        tmp_path,
    )
    assert seen["passes"] == 1 and seen["first"] == seen["later"]
    assert isinstance(seen["first"][0], float) and seen["first"][1] == "" and isinstance(seen["first"][2], float)
    assert "ValueError: sleep length must be non-negative" in stderr and "Exception in thread" in stderr


@pytest.mark.timeout(90)
@pytest.mark.parametrize(
    "patch, written, error",
    [
        # the memory query fails after CPU and GPU were written in that pass
        ("hardware.psutil = types.SimpleNamespace(cpu_percent=lambda: 12.5, virtual_memory=lambda: 1 / 0)", [12.5, "", 0], "ZeroDivisionError"),
        # the CPU query fails at once: nothing written
        ("hardware.psutil = types.SimpleNamespace(cpu_percent=lambda: {}['cpu'], virtual_memory=None)", [0, 0, 0], "KeyError: 'cpu'"),
        # averaging fails after the guarded query: the CPU figure of that pass stays
        ("hardware.GPUtil = types.SimpleNamespace(getGPUs=lambda: [types.SimpleNamespace(load=math.inf)])", ["cpu", 0, 0], "OverflowError"),
        ("pass", None, None),
    ],
    ids=["memory", "cpu", "gpu-average", "interval-not-a-number"],
)
def test_an_error_in_a_pass_ends_only_the_sampler(tmp_path, patch, written, error):
    interval = "0.01" if written is not None else "'soon'"
    seen, stderr = run_child(
        f"""
        {patch}
        s = hardware.HardwareStats(refresh_interval={interval})
        wait_for(lambda: not samplers())
        ticks = 0
        for _ in range(3):  # the process and its other threads go on
            time.sleep(0.01)
            ticks += 1
        print(json.dumps({{"figures": figures(s), "ticks": ticks}}))
        """,
        tmp_path,
    )
    assert seen["ticks"] == 3
    if written is None:
        assert "TypeError" in stderr and isinstance(seen["figures"][2], float)
        return
    if written[0] == "cpu":
        assert isinstance(seen["figures"][0], float) and seen["figures"][1:] == written[1:]
    else:
        assert seen["figures"] == written
    assert error in stderr and "Exception in thread" in stderr


@pytest.mark.timeout(90)
def test_a_failing_gpu_query_does_not_stop_sampling(tmp_path):
    seen, stderr = run_child(
        """
        def broken():
            raise RuntimeError("nvidia-smi failed")
        hardware.GPUtil = types.SimpleNamespace(getGPUs=broken)
        s = Counting(refresh_interval=0.005)
        wait_for(lambda: Counting.passes >= 4)
        print(json.dumps({"gpu": s.gpu_usage, "alive": len(samplers())}))
        """,
        tmp_path,
    )
    assert seen == {"gpu": "", "alive": 1} and stderr == ""


# The GPU layer used where GPUtil is not installed.
layer_only = pytest.mark.skipif("_platform" not in (GPUtil.__file__ or ""), reason="a real GPUtil is installed")


def fake_smi(folder, output, status=0):
    (folder / "answer").write_text(output + "\n")
    script = folder / "nvidia-smi"  # shell built-ins only: PATH holds nothing else
    script.write_text(
        f"#!/bin/sh\necho \"$@\" > {folder}/args\n"
        f"while IFS= read -r line; do echo \"$line\"; done < {folder}/answer\nexit {status}\n"
    )
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return str(folder)


@layer_only
def test_layer_reads_nvidia_smi(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", fake_smi(tmp_path, "0, GPU-a, Tesla T4, 50, 15360, 1024, 14336\n1, GPU-b, A100, [N/A], 40960, 0, 40960"))
    first, second = GPUtil.getGPUs()
    assert (first.id, first.uuid, first.name, first.load, first.memoryTotal) == (0, "GPU-a", "Tesla T4", 0.5, 15360.0)
    assert second.id == 1 and math.isnan(second.load)
    assert "--format=csv,noheader,nounits" in (tmp_path / "args").read_text()
    assert bare_stats()._get_gpu_usage() == 25.0


@layer_only
def test_layer_without_nvidia_smi_finds_no_gpu(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert GPUtil.getGPUs() == []


@layer_only
@pytest.mark.parametrize("output, status, error", [("", 9, subprocess.CalledProcessError), ("garbage line", 0, ValueError)])
def test_layer_raises_when_the_query_fails(tmp_path, monkeypatch, output, status, error):
    monkeypatch.setenv("PATH", fake_smi(tmp_path, output, status))
    with pytest.raises(error):
        GPUtil.getGPUs()
    assert bare_stats()._get_gpu_usage() == ""


def test_interface():
    import inspect

    cls = hardware.HardwareStats
    assert cls.__bases__ == (object,)
    assert [n for n in vars(cls) if not n.startswith("__")] == ["_get_cpu_usage", "_get_mem_usage", "_get_gpu_usage", "_worker"]
    assert str(inspect.signature(cls)) == "(refresh_interval=3)"
    for name in ("time", "threading", "math", "psutil", "GPUtil"):
        assert getattr(hardware, name) is sys.modules[name]
