"""Lays the application's surroundings beside the built modules, so that one
tree (build/python) imports every package."""
import os
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = [
    os.path.join(ROOT, "surroundings", "application"),  # the application around the modules
    os.path.join(ROOT, "surroundings", "platform"),  # layers for platform packages missing here
]


def copy_tree(source, target):
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        relative = os.path.relpath(folder, source)
        destination = os.path.normpath(os.path.join(target, relative))
        os.makedirs(destination, exist_ok=True)
        for name in files:
            if name.endswith((".pyc", ".pyo")):
                continue
            src = os.path.join(folder, name)
            dst = os.path.join(destination, name)
            if not os.path.exists(dst) or os.path.getmtime(dst) < os.path.getmtime(src) or os.path.getsize(dst) != os.path.getsize(src):
                shutil.copy2(src, dst)


def main(tree):
    copy_tree(SOURCES[0], tree)
    # Platform layers sit in a folder of their own that the packages append
    # to sys.path, so an installed real package is found first.
    copy_tree(SOURCES[1], os.path.join(tree, "_platform"))


if __name__ == "__main__":
    main(sys.argv[1])
