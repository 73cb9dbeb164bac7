"""Benchmarks: every native module that does work of its own against a
plain-Python version of the same algorithm (bench/plain_<module>.py), both
driven through the same stand-in collaborators. Results are checked equal
before timing; rounds are interleaved in alternating order after a warm-up;
each figure prints best and median ratios (native time / plain time, below 1
the native side is faster) with the quartiles of the per-round ratios beside
the median, floors where they exist, and a table at the end names each
figure, its median ratio and quartiles, its goal and whether it holds.

    /usr/bin/python3 bench/run.py                  every figure (what `make bench` runs)
    /usr/bin/python3 bench/run.py threaded         the figures of one module
    /usr/bin/python3 bench/run.py lrustore reqscope
    /usr/bin/python3 bench/run.py 'progress'       figures whose name holds the text
    /usr/bin/python3 bench/run.py --list           the modules and figures, without timing
    /usr/bin/python3 bench/run.py --rounds 41 threaded   more rounds for steadier medians

Build first (`make build JOBS=4`): the modules are imported from build/python.

Left out, having no work of their own to time: kernelhost (the server's
start: logging set-up, then serving), and the child-process path of procs'
run_on_main_thread and reloadrunner's command (both spend their time in the
OS starting processes). The Celery runner's cancel latency against a real
worker is printed after the table (`run.py cancel-latency` alone).
"""
import argparse
import importlib
import os
import subprocess
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
sys.path.insert(0, HERE)
os.environ.setdefault("MPLBACKEND", "Agg")

import harness  # noqa: E402

BENCHES = ["bench_engine", "bench_datasets", "bench_graphpack", "bench_tasks", "bench_concurrency",
           "bench_backend", "bench_download", "bench_model"]
EXTRAS = {"cancel-latency": "bench_runners"}


def selected(figure, words, only_modules):
    if not words:
        return True
    if only_modules:
        return figure.group in words
    return any(word == figure.group or word.lower() in figure.name.lower() for word in words)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", help="modules or parts of figure names to run (default: all)")
    parser.add_argument("--list", action="store_true", help="list the figures without timing them")
    parser.add_argument("--rounds", type=int, help="rounds per figure (default %d)" % harness.ROUNDS)
    args = parser.parse_args()
    words = [w for w in args.names if w not in EXTRAS]
    asked_extras = [w for w in args.names if w in EXTRAS]
    extras = asked_extras or (list(EXTRAS) if not args.names else [])

    modules = {}
    for bench in BENCHES if words or not asked_extras else []:
        try:
            modules[bench] = importlib.import_module(bench)
        except Exception:
            traceback.print_exc()
            modules[bench] = None
    known = {name for module in modules.values() if module for name in module.MODULES}
    # Module names alone pick files; any other word is looked for in every file's figure names.
    only_modules = bool(words) and all(w in known for w in words)

    results, failures = [], []
    for bench, module in modules.items():
        if module is None:
            failures.append((bench, "import failed"))
            continue
        if only_modules and not any(w in module.MODULES for w in words):
            continue
        try:
            figures = module.figures()
        except Exception:
            traceback.print_exc()
            failures.append((bench, "setting up its figures failed"))
            continue
        for figure in figures:
            if not selected(figure, words, only_modules):
                continue
            if args.list:
                print("%-14s %s" % (figure.group, figure.name))
                continue
            try:
                result = harness.measure(figure, rounds=args.rounds)
            except Exception as e:
                traceback.print_exc()
                failures.append(("%s: %s" % (figure.group, figure.name), type(e).__name__))
                continue
            harness.report(result)
            results.append(result)
    if not args.list and (results or failures):
        print()
        harness.summary(results, failures)
    if not args.list:
        for extra in extras:
            # A process of its own: the Celery application must be made for
            # the Redis server that this measurement starts, not for the one
            # the stand-in figures above left configured.
            print(flush=True)
            done = subprocess.run([sys.executable, os.path.join(HERE, EXTRAS[extra] + ".py")])
            if done.returncode != 0:
                print("%s: failed (exit code %d)" % (extra, done.returncode))
    if args.list:
        for extra in EXTRAS:
            print("%-14s %s" % (extra, "(a measurement of its own, against a real worker)"))


if __name__ == "__main__":
    main()
