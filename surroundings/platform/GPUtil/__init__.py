"""The machine's NVIDIA GPUs as nvidia-smi reports them: a small layer used
where the GPUtil package is not installed (an installed GPUtil is found
first)."""
import math
import shutil
import subprocess

_FIELDS = ("index", "uuid", "name", "utilization.gpu", "memory.total", "memory.used", "memory.free")
_TIMEOUT = 10


class GPU:
    def __init__(self, id, uuid, name, load, memoryTotal, memoryUsed, memoryFree):
        self.id = id
        self.uuid = uuid
        self.name = name
        self.load = load  # a fraction from 0 to 1; NaN when not reported
        self.memoryTotal = memoryTotal
        self.memoryUsed = memoryUsed
        self.memoryFree = memoryFree
        self.memoryUtil = memoryUsed / memoryTotal if memoryTotal else math.nan


def _number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan  # "[N/A]", "[Not Supported]"


def getGPUs():
    """The GPUs of this machine; none without nvidia-smi. A query that fails
    raises (subprocess.CalledProcessError, subprocess.TimeoutExpired, ValueError)."""
    smi = shutil.which("nvidia-smi")
    if smi is None:
        return []
    answer = subprocess.run(
        [smi, "--query-gpu=" + ",".join(_FIELDS), "--format=csv,noheader,nounits"],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=_TIMEOUT,
        check=True,
    )
    gpus = []
    for line in answer.stdout.splitlines():
        if not line.strip():
            continue
        values = [v.strip() for v in line.split(",")]
        if len(values) != len(_FIELDS):
            raise ValueError("unexpected nvidia-smi line: {!r}".format(line))
        index, uuid, name, utilization, total, used, free = values
        gpus.append(GPU(int(index), uuid, name, _number(utilization) / 100, _number(total), _number(used), _number(free)))
    return gpus
