"""Loading of the engine's periphery modules in fresh interpreters: a missing
outside module or name fails the import, and the import succeeds once it is
back."""
import pytest

from test_model_components_loading import BLOCK_AND_RETRY, run_child

HUBTUNE = "quillorandex.resources.hubtune"
HARDWARE = "quillorandex.hardware"
TRACKING_UTILS = "quillorandex.tracking.utils"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("target, blocked, name, others", [
    (HUBTUNE, "quillorandex.utils", None, []),
    (HARDWARE, "psutil", None, ["GPUtil"]),
    (HARDWARE, "GPUtil", None, ["psutil"]),
    ("quillorandex.tracking.fitbegin", TRACKING_UTILS, "get_tool_version", []),
    ("quillorandex.tracking.fithalt", TRACKING_UTILS, "aggregate_summaries", []),
    ("quillorandex.tracking.fithalt", TRACKING_UTILS, "get_tool_version", []),  # imported, never called
    ("quillorandex.tracking.contactbind", TRACKING_UTILS, "get_gpu_count", []),
])
def test_a_missing_dependency_fails_the_import(tree_env, target, blocked, name, others):
    result = run_child(BLOCK_AND_RETRY, target, blocked, name or "", *others, env=tree_env)
    assert result.returncode == 0, result.stderr
    refused, retried = result.stdout.splitlines()
    assert refused.startswith("refused:") and (name or blocked) in refused
    assert retried == "retried: " + target
