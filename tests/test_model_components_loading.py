"""Loading of the engine's model components in fresh interpreters: each
import they need must be there, and the platform layers give way to real
packages."""
import os
import subprocess
import textwrap

import pytest

from conftest import PYTHON, TREE

LEGACY = "quillorandex.layers.legacy"
STATS = "quillorandex.layers.deeplearningfc.stats"
SEGMENTATION = "quillorandex.automation.modelrecommender.siso_models.segmentation"
POSTPROCESSING = "quillorandex.data.pipelines.image.postprocessing"

# Blocks one dependency (a whole module, or one name of it), imports the
# target, then puts the dependency back and imports the target again.
BLOCK_AND_RETRY = textwrap.dedent("""
    import importlib, sys, types
    target, blocked, name = sys.argv[1], sys.argv[2], sys.argv[3] or None
    import quillorandex
    real = importlib.import_module(blocked)
    for dependency in sys.argv[4:]:
        importlib.import_module(dependency)
    if name is None:
        sys.modules[blocked] = None
    else:
        stripped = types.ModuleType(blocked)
        stripped.__dict__.update({k: v for k, v in vars(real).items() if k != name})
        sys.modules[blocked] = stripped
    try:
        importlib.import_module(target)
    except ImportError as e:
        print("refused:", e)
    else:
        print("loaded")
    assert target not in sys.modules
    sys.modules[blocked] = real
    module = importlib.import_module(target)
    print("retried:", module.__name__)
""")

DEPENDENCIES = {
    LEGACY: ["tensorflow", "pickle"],
    STATS: ["numpy", "quillorandex.createDataObject", "quillorandex.stats.base", "quillorandex.stats.utils"],
    SEGMENTATION: ["quillorandex.graph.builder", "quillorandex.data.base",
                   "quillorandex.automation.modelrecommender.siso_models", "numpy"],
    POSTPROCESSING: ["tensorflow", "numpy", "quillorandex.data.pipelines.base", "matplotlib.pyplot"],
}


def run_child(code, *args, env):
    return subprocess.run([PYTHON, "-c", code, *args], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("target, blocked, name, expected", [
    (LEGACY, "tensorflow", None, "tensorflow"),
    (STATS, "numpy", None, "numpy"),
    (STATS, "quillorandex.createDataObject", "createDataObject", "createDataObject"),
    (STATS, "quillorandex.stats.base", "PreviewStats", "PreviewStats"),
    (STATS, "quillorandex.stats.base", "TrainingStats", "TrainingStats"),
    (STATS, "quillorandex.stats.utils", "create_data_object_for_list_of_1D_arrays", "create_data_object"),
    (SEGMENTATION, "quillorandex.graph.builder", "GraphSpecBuilder", "GraphSpecBuilder"),
    (SEGMENTATION, "quillorandex.data.base", "FeatureSpec", "FeatureSpec"),
    (SEGMENTATION, "quillorandex.data.base", "DataLoader", "DataLoader"),
    (SEGMENTATION, "quillorandex.automation.modelrecommender.siso_models", "SISOModelBlueprint", "SISOModelBlueprint"),
    (SEGMENTATION, "numpy", None, "numpy"),
    (POSTPROCESSING, "tensorflow", None, "tensorflow"),
    (POSTPROCESSING, "numpy", None, "numpy"),
    (POSTPROCESSING, "quillorandex.data.pipelines.base", "BasePipeline", "BasePipeline"),
    (POSTPROCESSING, "matplotlib.pyplot", None, "matplotlib.pyplot"),
])
def test_a_missing_dependency_fails_the_import(tree_env, target, blocked, name, expected):
    others = [d for d in DEPENDENCIES[target] if d != blocked]
    result = run_child(BLOCK_AND_RETRY, target, blocked, name or "", *others, env=tree_env)
    assert result.returncode == 0, result.stderr
    refused, retried = result.stdout.splitlines()
    assert refused.startswith("refused:") and expected in refused
    assert retried == "retried: " + target


@pytest.mark.timeout(60)
def test_platform_layer_stands_in_when_tensorflow_is_missing(tree_env):
    code = textwrap.dedent("""
        import sys
        import quillorandex.layers.legacy as legacy
        print(legacy.tf.__file__)
        print(sys.path[-1])
    """)
    result = run_child(code, env=tree_env)
    assert result.returncode == 0, result.stderr
    tf_file, last_path = result.stdout.splitlines()
    if not tf_file.startswith(os.path.join(TREE, "_platform") + os.sep):
        pytest.skip("a real TensorFlow is installed")
    assert last_path == os.path.join(TREE, "_platform")


@pytest.mark.timeout(60)
def test_a_real_tensorflow_wins(tree_env, tmp_path):
    real = tmp_path / "site" / "tensorflow"
    real.mkdir(parents=True)
    (real / "__init__.py").write_text(
        "REAL = True\n"
        "def argmax(x, axis=None):\n    import numpy; return numpy.argmax(x, axis=axis)\n"
        "def expand_dims(x, axis):\n    import numpy; return numpy.expand_dims(x, axis)\n")
    env = dict(tree_env, PYTHONPATH=os.pathsep.join([str(tmp_path / "site"), TREE]))
    code = textwrap.dedent("""
        import numpy
        import quillorandex.layers.legacy as legacy
        import quillorandex.data.pipelines.image.postprocessing as postprocessing
        print(legacy.tf.REAL, postprocessing.tf is legacy.tf)
        print(type(postprocessing.MaskPostprocessing().call(numpy.eye(3))).__name__)
    """)
    result = run_child(code, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True True", "ndarray"]


@pytest.mark.timeout(60)
def test_plotting_loads_without_a_display(tree_env):
    env = {k: v for k, v in tree_env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    code = "import quillorandex.data.pipelines.image.postprocessing as p; print(p.plt.get_backend().lower())"
    result = run_child(code, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "agg"
