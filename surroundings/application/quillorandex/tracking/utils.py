"""Engine tracking helpers (stand-in): the figures that usage events carry."""
import os
import platform

from quillorandex import utils


def get_tool_version():
    return utils.get_app_variables()["BuildVariables"].get("Version", "")


def get_system():
    return platform.system()


def get_cpu_count():
    return os.cpu_count()


def get_gpu_count():
    import GPUtil

    try:
        return len(GPUtil.getGPUs())
    except Exception:
        return 0


def get_layer_counts(graph_spec):
    """Layers per type of a graph spec: a mapping of layer ids to
    layer specs that name their "type"."""
    counts = {}
    for spec in (graph_spec or {}).values():
        key = "num_{}_layers".format(spec.get("type", "unknown"))
        counts[key] = counts.get(key, 0) + 1
    return counts


def aggregate_summaries(all_output_summaries):
    """Mean of every figure over the summaries of the training's outputs."""
    totals = {}
    for summary in all_output_summaries or []:
        for key, value in summary.items():
            totals.setdefault(key, []).append(value)
    return {"avg_" + key: sum(values) / len(values) for key, values in totals.items()}
