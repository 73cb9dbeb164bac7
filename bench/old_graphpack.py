"""Model archives: writing an archive with 100 extra files of 100 kB and
reading its settings back, native against the same zipfile and json calls in
plain Python."""
import json
import os
import shutil
import tempfile
import zipfile

from quillorandex.resources.graphpack import ModelArchivesAccess

EXTRA_FILES = 100
EXTRA_SIZE = 100 * 1024


class PlainModelArchives:
    def read(self, location):
        location = location.replace("\\", "/")
        with zipfile.ZipFile(location) as archive:
            content = json.loads(archive.read("model.json").decode("utf-8"))
        return (content["datasetSettings"], content["graphSettings"], content["trainingSettings"], content["frontendSettings"])

    def write(self, archive_path, dataset_settings=None, graph_spec=None, training_settings=None, frontend_settings=None, extra_paths=None):
        archive_path = archive_path.replace("\\", "/")
        extra_paths = extra_paths or {}
        content = {
            "datasetSettings": dataset_settings,
            "graphSettings": graph_spec,
            "trainingSettings": training_settings,
            "frontendSettings": frontend_settings,
        }
        with zipfile.ZipFile(archive_path, "w") as archive:
            archive.writestr("model.json", json.dumps(content, indent=4).encode("utf-8"))
            for included_path, arc_name in extra_paths.items():
                archive.write(included_path, arc_name if arc_name is not None else os.path.basename(included_path))
        return archive_path


def settings():
    features = {f"feature_{i}": {"type": "numerical", "normalize": True, "range": [0.0, i * 1.5], "label": f"Värde {i}"} for i in range(200)}
    graph = {str(i): {"type": "Dense", "units": 64, "inputs": [str(i - 1)] if i else []} for i in range(100)}
    return features, graph, {"epochs": 10, "learning_rate": 1e-3, "optimizer": "adam"}, {"positions": list(range(100))}


def run(interleaved, report):
    folder = tempfile.mkdtemp(prefix="graphpack-bench-")
    try:
        extras = {}
        for i in range(EXTRA_FILES):
            path = os.path.join(folder, f"extra_{i:03}.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(EXTRA_SIZE))
            extras[path] = None if i % 2 else f"files/extra_{i:03}.bin"
        values = settings()

        def workload(access, name):
            target = os.path.join(folder, name)

            def once():
                access.write(target, *values, extra_paths=extras)
                assert access.read(target)[3] == values[3]

            return once

        best = interleaved(
            {
                "ModelArchivesAccess (native)": workload(ModelArchivesAccess(), "native.zip"),
                "same calls, plain Python": workload(PlainModelArchives(), "plain.zip"),
            }
        )
        report(
            "Model archive write and read back, %d extra files of %d kB" % (EXTRA_FILES, EXTRA_SIZE // 1024),
            best,
            "ModelArchivesAccess (native)",
        )
    finally:
        shutil.rmtree(folder)
