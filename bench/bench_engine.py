"""The engine's context, cache, results store, runtime support, facades,
hardware figures and usage events."""
import random
from collections import deque

from harness import Figure, loop, same
from fakes import DictCache, Patch, Recorder, drive

MODULES = ["reqscope", "lrustore", "outcomestash", "hubtune", "framedesk", "refinedesk", "servedesk", "hardware",
           "fitbegin", "fithalt", "contactbind"]


class Request:
    environ = {"auth_token": {"email": "e@x", "sub": "u"}, "auth_token_raw": "raw"}

    def get_json(self):
        return {"projectId": 1}


def reqscope_figures():
    import plain_reqscope
    from quillorandex.reqscope import CallContext

    request = Request()
    native, plain = CallContext.from_flask_request(request), plain_reqscope.CallContext.from_flask_request(request)

    def check():
        same(dict(native), dict(plain))
        same(list(native.push(d=4, a=5).items()), list(plain.push(d=4, a=5).items()))
        same(native.user_unique_id, plain.user_unique_id)

    return [
        Figure("reqscope", "CallContext.from_flask_request",
               loop(CallContext.from_flask_request, request),
               loop(plain_reqscope.CallContext.from_flask_request, request), check=check),
        Figure("reqscope", "CallContext.push(d=4, a=5)",
               lambda n: [native.push(d=4, a=5) for _ in range(n)],
               lambda n: [plain.push(d=4, a=5) for _ in range(n)]),
        Figure("reqscope", "CallContext.user_unique_id",
               drive(type(native).user_unique_id.fget, lambda n: ([native] * n,)),
               drive(type(plain).user_unique_id.fget, lambda n: ([plain] * n,))),
    ]


def mixed_runs(operations, run_length=16):
    """Runs of puts, gets and membership tests (40/40/20) on 1024 keys."""
    rng = random.Random(7)
    runs = []
    for _ in range(operations // run_length):
        kind = rng.choices(["put", "get", "in"], weights=[4, 4, 2])[0]
        runs.append((kind, [rng.randrange(1024) for _ in range(run_length)]))
    return runs


RUNS = mixed_runs(4096)


def drive_runs(put, get, has):
    """One pass over the mixed runs, each run driven from C (map into a
    zero-length deque), so the harness costs every contender alike."""
    for kind, keys in RUNS:
        if kind == "put":
            deque(map(put, keys, keys), maxlen=0)
        elif kind == "get":
            deque(map(get, keys), maxlen=0)
        else:
            deque(map(has, keys), maxlen=0)


def cache_workload(factory):
    """n passes over the mixed runs, each with a fresh cache."""

    def run(n):
        for _ in range(n):
            cache = factory(256)
            drive_runs(cache.put, cache.get, cache.__contains__)

    return run


def dict_floor(n):
    """The same lookups on a bare dict: get, store and membership, no order.
    A store keeps the first value, as the cache's put does; setdefault does
    that through a direct method call, where __setitem__ would take the
    interpreter's slower wrapper of a slot."""
    for _ in range(n):
        data = {}
        drive_runs(data.setdefault, data.get, data.__contains__)


def lrustore_figures():
    from plain_lrustore import PlainLightweightCache
    from quillorandex.caching.lrustore import LightweightCache

    def check():
        caches = [LightweightCache(256), PlainLightweightCache(256)]
        answers = [[], []]
        for cache, seen in zip(caches, answers):
            for kind, keys in RUNS:
                for key in keys:
                    if kind == "put":
                        seen.append(cache.put(key, key))
                    elif kind == "get":
                        seen.append(cache.get(key))
                    else:
                        seen.append(key in cache)
            seen.append(len(cache))
        same(answers[0], answers[1])

    return [
        Figure("lrustore", "LightweightCache mixed workload (%d operations on 1024 keys, max_size 256)"
               % sum(len(k) for _, k in RUNS),
               cache_workload(LightweightCache), cache_workload(PlainLightweightCache), floor=dict_floor,
               goal=1.4, against="floor", check=check,
               note="floor: a bare dict doing the same gets, stores (setdefault) and membership tests"),
        Figure("lrustore", "LightweightCache mixed workload, against plain Python",
               cache_workload(LightweightCache), cache_workload(PlainLightweightCache), goal=1.0),
    ]


def outcomestash_figures():
    import plain_outcomestash
    from quillorandex.resources.outcomestash import PreprocessingResultsAccess

    def workload(cls):
        store = cls(DictCache())

        def run(n):
            for i in range(n):
                store.set_results("s", "Step", metadata=i)
                store.get_results("s")
                store.get_status("s")
                store.get_metadata("s")
                store.get_status("missing")
        return run, store

    native_run, native_store = workload(PreprocessingResultsAccess)
    plain_run, plain_store = workload(plain_outcomestash.PreprocessingResultsAccess)

    def check():
        native_run(3)
        plain_run(3)
        same(native_store.get_results("s"), plain_store.get_results("s"))
        same(list(native_store.get_results("s")), list(plain_store.get_results("s")))

    return [Figure("outcomestash", "set_results + get_results + get_status + get_metadata + a miss",
                   native_run, plain_run, check=check)]


class Backend:
    def __init__(self, folder):
        self.answer = {"tf_hub_cache_dir": folder}

    def get_tf_hub_cache_dir(self, reqscope):
        return self.answer


def hubtune_figures():
    import os

    import plain_hubtune
    from quillorandex.resources import hubtune

    native = hubtune.TensorflowSupportAccess(Backend("/tmp/hub"), enable_tf_gpu_memory_growth=False)
    plain = plain_hubtune.TensorflowSupportAccess(Backend("/tmp/hub"), enable_tf_gpu_memory_growth=False)
    saved = os.environ.get("TFHUB_CACHE_DIR")

    def check():
        os.environ.pop("TFHUB_CACHE_DIR", None)
        native.set_tf_dependencies({})
        first = os.environ.pop("TFHUB_CACHE_DIR")
        plain.set_tf_dependencies({})
        same(first, os.environ["TFHUB_CACHE_DIR"])

    def teardown():
        if saved is None:
            os.environ.pop("TFHUB_CACHE_DIR", None)
        else:
            os.environ["TFHUB_CACHE_DIR"] = saved

    return [Figure("hubtune", "set_tf_dependencies (environment variable set, no GPU growth)",
                   loop(native.set_tf_dependencies, {}), loop(plain.set_tf_dependencies, {}),
                   check=check, teardown=teardown,
                   note="the environment write (putenv) is a large share of both sides")]


class Datasets:
    """The dataset accessor: a fixed small table and record."""

    def __init__(self, df):
        self.df = df

    def get_dataframe(self, reqscope, dataset_id, fix_paths_for=None):
        return self.df

    def is_quillorandex_sourced(self, reqscope, dataset_id):
        return True

    def get_location(self, reqscope, dataset_id):
        return "data/table.csv"


class Inferrer:
    answer = {"a": "numerical"}

    @classmethod
    def with_default_settings(cls):
        return cls()

    def get_valid_and_default_datatypes_for_dataframe(self, df):
        return self.answer


def framedesk_figures():
    import plain_framedesk
    from quillorandex import framedesk
    from quillorandex.reqscope import CallContext

    settings = {"datasetId": 7, "featureSpecs": {"a": {"datatype": "numerical"}}}
    results = DictCache()
    results.put("done", {"metadata": None, "status": "complete", "error": None})
    reqscope = CallContext(user_email="e@x", user_id="u")
    patch = Patch([framedesk, plain_framedesk], TypeInferrer=Inferrer,
                  tracking=Recorder())

    def make(cls):
        executor = Recorder()
        return cls(executor, Recorder(), _Results(results), Datasets(None)), executor

    native, native_executor = make(framedesk.DatasetsInterface)
    plain, plain_executor = make(plain_framedesk.DatasetsInterface)

    def check():
        same(native.start_preprocessing(reqscope, settings), plain.start_preprocessing(reqscope, settings))
        same(native_executor.last, plain_executor.last)
        for key in ("done", "missing"):
            same(native.get_preprocessing_status(key), plain.get_preprocessing_status(key))
        same(native.infer_datatypes(reqscope, 7), plain.infer_datatypes(reqscope, 7))

    def status(facade):
        def run(n):
            for _ in range(n):
                facade.get_preprocessing_status("done")
                facade.get_preprocessing_status("missing")
        return run

    return [
        Figure("framedesk", "start_preprocessing (settings from_dict and compute_hash shared)",
               loop(native.start_preprocessing, reqscope, settings), loop(plain.start_preprocessing, reqscope, settings),
               check=check, setup=patch.setup, teardown=patch.teardown,
               note="DatasetSettings.from_dict and its compute_hash (json, sha256) are most of both sides"),
        Figure("framedesk", "get_preprocessing_status, a held and a missing session", status(native), status(plain),
               setup=patch.setup, teardown=patch.teardown),
        Figure("framedesk", "infer_datatypes with a caller (tracking event sent)",
               loop(native.infer_datatypes, reqscope, 7), loop(plain.infer_datatypes, reqscope, 7),
               setup=patch.setup, teardown=patch.teardown),
    ]


class _Results:
    def __init__(self, cache):
        self.cache = cache

    def get_results(self, key):
        return self.cache.get(key)

    def set_results(self, session_id, status, metadata=None, error=None):
        self.cache.put(session_id, (status, metadata, error))


class Loader:
    """compute_metadata that reports progress `steps` times, both forms."""
    steps = 50

    @classmethod
    def compute_metadata(cls, df, dataset_settings, num_repeats=1, on_status_updated=None):
        for step in range(cls.steps):
            on_status_updated("numerical", "a", cls.steps, step)
            on_status_updated("numerical", "a", cls.steps, step, index=step, size=cls.steps)
        return {"a": {"num_rows": 1}}


class Resolver:
    @staticmethod
    def resolve_dataframe(df, settings_dict):
        return df


def refinedesk_figures():
    import plain_refinedesk
    from quillorandex import refinedesk
    from quillorandex.reqscope import CallContext

    settings = {"datasetId": 7, "featureSpecs": {"a": {"datatype": "numerical"}}}
    reqscope = CallContext(user_email="e@x", user_id="u", auth_token_raw="t")
    patch = Patch([refinedesk, plain_refinedesk], DataLoader=Loader, DataFrameResolver=Resolver)

    class Log(DictCache):
        def __init__(self):
            super().__init__()
            self.written = []

        def put(self, key, value):
            self.written.append(value)
            self.data[key] = value

    def make(cls):
        log = Log()
        from quillorandex.resources.outcomestash import PreprocessingResultsAccess
        return cls(Datasets(object()), PreprocessingResultsAccess(log)), log

    native, native_log = make(refinedesk.PreprocessingSessionInterface)
    plain, plain_log = make(plain_refinedesk.PreprocessingSessionInterface)

    def check():
        native.run(reqscope, settings, "s")
        plain.run(reqscope, settings, "s")
        same(native_log.written, plain_log.written)
        native_log.written.clear()
        plain_log.written.clear()

    def run_of(runner, log):
        def run(n):
            for _ in range(n):
                runner.run(reqscope, settings, "s")
            log.written.clear()
        return run

    return [Figure("refinedesk", "run: a session with %d progress reports (stand-in loader)" % (2 * Loader.steps),
                   run_of(native, native_log), run_of(plain, plain_log), check=check,
                   setup=patch.setup, teardown=patch.teardown,
                   note="the results store is the native PreprocessingResultsAccess on both sides")]


class Store:
    def __init__(self):
        self.record = {"status": {"progress": 1}, "error": None, "results": {"r": 1}}

    def new_id(self, *args):
        return "id"

    def get_latest(self, session_id):
        return self.record if session_id == "id" else None

    def get_served_zip(self, session_id):
        return "served.zip"


def servedesk_figures():
    import plain_servedesk
    from quillorandex import servedesk

    def make(cls):
        executor, broker = Recorder(), Recorder()
        return cls(executor, broker, Store(), Store(), max_serving_ttl=100), executor, broker

    native, n_exec, n_broker = make(servedesk.InferenceInterface)
    plain, p_exec, p_broker = make(plain_servedesk.InferenceInterface)

    def session(facade):
        def run(n):
            for _ in range(n):
                facade.start_serving({}, {"s": 1}, {"d": 1}, "m", "t", "name", 10)
                facade.start_testing({}, [1], [2])
                facade.stop_serving("id")
                facade.get_testing_status("id")
                facade.get_testing_status("missing")
                facade.get_testing_results("id")
                facade.get_serving_status("id")
                facade.get_serving_file("id")
        return run

    def check():
        for facade in (native, plain):
            facade.start_serving({}, {"s": 1}, {"d": 1}, "m", "t", "name", 10)
        same(n_exec.last, p_exec.last)
        for facade in (native, plain):
            facade.start_testing({}, [1], [2])
            facade.stop_serving("id")
        same(n_exec.last, p_exec.last)
        same(n_broker.last, p_broker.last)
        same(native.get_testing_status("id"), plain.get_testing_status("id"))
        same(native.get_testing_results("id"), plain.get_testing_results("id"))

    return [Figure("servedesk", "start_serving + start_testing + stop_serving + the four queries",
                   session(native), session(plain), check=check)]


class GPU:
    def __init__(self, load):
        self.load = load


def hardware_figures():
    import plain_hardware
    from quillorandex import hardware

    gpus = [GPU(0.5), GPU(float("nan")), GPU(0.25), GPU(0.75)]
    gputil = type("GPUtil", (), {"getGPUs": staticmethod(lambda: gpus)})
    patch = Patch([hardware, plain_hardware], GPUtil=gputil)
    # An instance without its sampler thread: the figures are its methods.
    native = hardware.HardwareStats.__new__(hardware.HardwareStats)
    plain = plain_hardware.HardwareStats()

    def check():
        same(native._get_gpu_usage(), plain._get_gpu_usage())

    return [
        Figure("hardware", "_get_gpu_usage over four GPUs (one NaN), stand-in GPUtil",
               loop(native._get_gpu_usage), loop(plain._get_gpu_usage), check=check,
               setup=patch.setup, teardown=patch.teardown),
        Figure("hardware", "_get_mem_usage (psutil)", loop(native._get_mem_usage), loop(plain._get_mem_usage),
               note="psutil's read of /proc/meminfo is nearly all of both sides"),
    ]


class Tracker:
    def __init__(self):
        self.last = None

    def emit(self, event, reqscope, payload):
        self.last = (event, reqscope, payload)


def tracking_figures():
    import plain_tracking
    from quillorandex.tracking import contactbind, fitbegin, fithalt

    graph = {str(i): {"type": "Dense" if i % 2 else "Conv"} for i in range(8)}
    summaries = [{"loss": 0.5, "acc": 0.9}, {"loss": 0.25, "acc": 0.8}]
    shared = dict(get_tool_version=lambda: "1.2.3", get_gpu_count=lambda: 0, get_cpu_count=lambda: 8,
                  get_system=lambda: "Linux")
    patches = {
        "fitbegin": Patch([fitbegin, plain_tracking], get_tool_version=shared["get_tool_version"]),
        "fithalt": Patch([fithalt, plain_tracking], get_tool_version=shared["get_tool_version"]),
        "contactbind": Patch([contactbind, plain_tracking], **shared),
    }
    halt_args = ("m", graph, 12.5, 1000, 10, 100, 5, 32, 3, 4, 1000, 900, 0.5, summaries)
    reqscope = {"user_email": "e@x", "user_id": "u"}

    def compare(native_send, plain_send, args, drop=()):
        def check():
            a, b = Tracker(), Tracker()
            native_send(a, reqscope, *args)
            plain_send(b, reqscope, *args)
            for key in drop:
                a.last[2].pop(key)
                b.last[2].pop(key)
            same(a.last, b.last)
        return check

    figures = []
    for name, native_send, plain_send, args, drop in (
            ("fitbegin", fitbegin.send_fitbegin, plain_tracking.send_fitbegin, ("m", graph), ()),
            ("fithalt", fithalt.send_fithalt, plain_tracking.send_fithalt, halt_args, ()),
            ("contactbind", contactbind.send_contactbind, plain_tracking.send_contactbind, (), ("$time",))):
        patch = patches[name]
        figures.append(Figure(name, "%s (stand-in tracker and version)" % native_send.__name__,
                              loop(native_send, Tracker(), reqscope, *args),
                              loop(plain_send, Tracker(), reqscope, *args),
                              check=compare(native_send, plain_send, args, drop),
                              setup=patch.setup, teardown=patch.teardown))
    return figures


def figures():
    return (reqscope_figures() + lrustore_figures() + outcomestash_figures() + hubtune_figures()
            + framedesk_figures() + refinedesk_figures() + servedesk_figures() + hardware_figures()
            + tracking_figures())
