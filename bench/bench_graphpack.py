"""Model archives: writing an archive with extra files and reading its
settings back."""
import os
import shutil
import tempfile

from harness import Figure, same

MODULES = ["graphpack"]
EXTRA_FILES = 50
EXTRA_SIZE = 20 * 1024


def settings():
    features = {f"feature_{i}": {"type": "numerical", "normalize": True, "range": [0.0, i * 1.5],
                                 "label": f"Värde {i}"} for i in range(200)}
    graph = {str(i): {"type": "Dense", "units": 64, "inputs": [str(i - 1)] if i else []} for i in range(100)}
    return features, graph, {"epochs": 10, "learning_rate": 1e-3, "optimizer": "adam"}, {"positions": list(range(100))}


def figures():
    import plain_graphpack
    from quillorandex.resources.graphpack import ModelArchivesAccess

    folder = tempfile.mkdtemp(prefix="bench-graphpack-", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    extras = {}
    for i in range(EXTRA_FILES):
        path = os.path.join(folder, f"extra_{i:03}.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(EXTRA_SIZE))
        extras[path] = None if i % 2 else f"files/extra_{i:03}.bin"
    values = settings()

    def workload(access, name):
        target = os.path.join(folder, name)

        def run(n):
            for _ in range(n):
                access.write(target, *values, extra_paths=extras)
                access.read(target)
        return run

    def check():
        a = ModelArchivesAccess()
        b = plain_graphpack.ModelArchivesAccess()
        a.write(os.path.join(folder, "a.zip"), *values, extra_paths=extras)
        b.write(os.path.join(folder, "b.zip"), *values, extra_paths=extras)
        same(a.read(os.path.join(folder, "a.zip")), b.read(os.path.join(folder, "b.zip")))
        import zipfile
        with zipfile.ZipFile(os.path.join(folder, "a.zip")) as x, zipfile.ZipFile(os.path.join(folder, "b.zip")) as y:
            same([(i.filename, i.compress_type) for i in x.infolist()], [(i.filename, i.compress_type) for i in y.infolist()])
            same(x.read("model.json"), y.read("model.json"))

    return [Figure("graphpack", "ModelArchivesAccess write + read back, %d extra files of %d kB (in /dev/shm)"
                   % (EXTRA_FILES, EXTRA_SIZE // 1024),
                   workload(ModelArchivesAccess(), "native.zip"), workload(plain_graphpack.ModelArchivesAccess(),
                                                                          "plain.zip"),
                   check=check, rounds=15, teardown=lambda: shutil.rmtree(folder, ignore_errors=True),
                   note="zipfile and json do nearly all of both sides")]
