"""Benchmarks: native modules against plain-Python implementations of the
same algorithms, interleaved in one run. Prints each contender's best time
and the native side's speed as a multiple of the others'."""
import glob
import importlib
import os
import random
import sys
import time
from collections import deque

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "build", "python"))
sys.path.insert(0, HERE)

import bench_graphpack  # noqa: E402
from plain_lru import OrderedDictCache, PlainLightweightCache  # noqa: E402

from quillorandex.caching.lrustore import LightweightCache  # noqa: E402
from quillorandex.reqscope import CallContext  # noqa: E402

ROUNDS = 7
CALLS = 200_000


def interleaved(contenders):
    """Runs the contenders round-robin and keeps each one's best time."""
    best = {name: float("inf") for name in contenders}
    for _ in range(ROUNDS):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def report(title, best, subject):
    print(title)
    for name, seconds in best.items():
        print("  %-34s %8.2f ms" % (name, seconds * 1000))
    for other in best:
        if other != subject:
            print("  %s: %.2fx the speed of %s" % (subject, best[other] / best[subject], other))
    print()


def cache_workload(factory, runs):
    """Runs of puts, gets and membership tests, each run driven from C (map
    into a zero-length deque), so the harness costs every contender alike
    and little."""

    def run():
        cache = factory(256)
        calls = {"put": cache.put, "get": cache.get, "in": cache.__contains__}
        for kind, keys in runs:
            if kind == "put":
                deque(map(calls["put"], keys, keys), maxlen=0)
            else:
                deque(map(calls[kind], keys), maxlen=0)

    return run


def mixed_runs(rng, operations, run_length=16):
    runs = []
    for _ in range(operations // run_length):
        kind = rng.choices(["put", "get", "in"], weights=[4, 4, 2])[0]
        runs.append((kind, [rng.randrange(1024) for _ in range(run_length)]))
    return runs


class PlainContext(dict):
    @classmethod
    def from_flask_request(cls, request):
        claims = request.environ.get("auth_token")
        user_email = user_id = None
        if claims:
            user_email = claims.get("email")
            user_id = claims.get("sub")
        context = {
            "auth_token": claims,
            "auth_token_raw": request.environ.get("auth_token_raw"),
            "user_email": user_email,
            "user_id": user_id,
        }
        body = request.get_json()
        if body:
            if "project_id" in body:
                context["project_id"] = body["project_id"]
            if "projectId" in body:
                context["project_id"] = body["projectId"]
        return cls(context)

    def push(self, **additions):
        entries = dict(self)
        entries.update(additions)
        return PlainContext(entries)


class Request:
    environ = {"auth_token": {"email": "e@x", "sub": "u"}, "auth_token_raw": "raw"}

    def get_json(self):
        return {"projectId": 1}


def main():
    rng = random.Random(7)
    runs = mixed_runs(rng, CALLS)
    best = interleaved(
        {
            "LightweightCache (native)": cache_workload(LightweightCache, runs),
            "same algorithm, plain Python": cache_workload(PlainLightweightCache, runs),
            "OrderedDict LRU": cache_workload(OrderedDictCache, runs),
        }
    )
    report(
        "Mixed put/get/contains (40/40/20), %d operations on 1024 keys, max_size 256" % CALLS,
        best,
        "LightweightCache (native)",
    )

    context = CallContext(a=1, b=2, c=3)
    plain_context = PlainContext(a=1, b=2, c=3)

    def native_push():
        for _ in range(CALLS):
            context.push(d=4, a=5)

    def python_push():
        for _ in range(CALLS):
            plain_context.push(d=4, a=5)

    best = interleaved({"CallContext.push (native)": native_push, "push, plain Python": python_push})
    report("push, %d calls" % CALLS, best, "CallContext.push (native)")

    request = Request()

    def native_from_request():
        for _ in range(CALLS):
            CallContext.from_flask_request(request)

    def python_from_request():
        for _ in range(CALLS):
            PlainContext.from_flask_request(request)

    best = interleaved(
        {"from_flask_request (native)": native_from_request, "from_flask_request, plain Python": python_from_request}
    )
    report("from_flask_request, %d calls" % CALLS, best, "from_flask_request (native)")

    bench_graphpack.run(interleaved, report)


def run_module_benchmarks():
    """The benchmarks of other modules: bench_*.py files beside this one, each with a main()."""
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        module = importlib.import_module(os.path.splitext(os.path.basename(path))[0])
        if hasattr(module, "main"):  # bench_graphpack runs from main() above
            module.main()


if __name__ == "__main__":
    main()
    run_module_benchmarks()
