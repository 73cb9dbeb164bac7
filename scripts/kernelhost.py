"""Starts the engine server: loads quillorandex.kernelhost as the program's
main module, whose body then runs main()."""
import glob
import importlib.machinery
import importlib.util
import os
import sys

TREE = os.environ.get(
    "QX_PYTHON_TREE", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "python")
)


def main():
    if TREE not in sys.path:
        sys.path.insert(0, TREE)
    # Werkzeug's reloader restarts the program from sys.argv: keep it pointing here.
    sys.argv[0] = os.path.abspath(__file__)
    candidates = glob.glob(os.path.join(TREE, "quillorandex", "kernelhost" + "*" + importlib.machinery.EXTENSION_SUFFIXES[0]))
    if not candidates:
        sys.exit("kernelhost is not built; run 'make build'")
    loader = importlib.machinery.ExtensionFileLoader("__main__", candidates[0])
    spec = importlib.util.spec_from_file_location("__main__", candidates[0], loader=loader)
    module = importlib.util.module_from_spec(spec)
    # Run as a program, not as a module of a package: Werkzeug's reloader
    # then restarts this script.
    module.__package__ = None
    sys.modules["__main__"] = module
    loader.exec_module(module)


if __name__ == "__main__":
    main()
