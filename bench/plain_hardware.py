"""The hardware sampler's figures of quillorandex.hardware in plain Python
(the sampler thread itself is not benchmarked)."""
import math

import GPUtil
import psutil


class HardwareStats:
    def _get_cpu_usage(self):
        return psutil.cpu_percent()

    def _get_mem_usage(self):
        return psutil.virtual_memory()._asdict()["percent"]

    def _get_gpu_usage(self):
        try:
            gpus = GPUtil.getGPUs()
        except Exception:
            return ""
        per_gpu_load = [0 if math.isnan(gpu.load) else gpu.load * 100 for gpu in gpus]
        if not per_gpu_load:
            return ""
        average_load = sum(per_gpu_load) / len(per_gpu_load)
        if int(average_load) == 0:
            return 1
        return average_load
