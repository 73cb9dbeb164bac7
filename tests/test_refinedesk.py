"""The preprocessing session runner: the records of a session on real CSV
files, its progress texts, and how a failure is recorded and reported."""
import enum
import logging

import pytest

import quillorandex.utils
from quillorandex import refinedesk
from quillorandex.backend import BackendClient
from quillorandex.caching.base import DictCache
from quillorandex.data.base import DataLoader
from quillorandex.data.resolvers import DataFrameResolver
from quillorandex.data.settings import DatasetSettings
from quillorandex.refinedesk import PreprocessingSessionInterface
from quillorandex.reqscope import CallContext
from quillorandex.resources.datasets import DatasetAccess
from quillorandex.resources.outcomestash import PreprocessingResultsAccess
from quillorandex.utils import KernelError


class HistoryCache(DictCache):
    """A replacing cache that keeps every record written, in order."""

    def __init__(self):
        super().__init__()
        self.history = []

    def put(self, key, value):
        self.history.append((key, value))
        super().put(key, value)


@pytest.fixture
def backend(tmp_path):
    folder = tmp_path / "flowers"
    (folder / "img").mkdir(parents=True)
    for name in ("a.png", "b.png"):
        (folder / "img" / name).write_bytes(b"\x89PNG" + name.encode())
    (folder / "data.csv").write_text("size,kind,image\n1,cat,img/a.png\n2,dog,img/b.png\n")
    client = BackendClient(registry="")
    client.add_dataset("1", str(folder / "data.csv").replace("/", "\\"))
    client.add_dataset("2", str(tmp_path / "missing.csv"))
    return client


@pytest.fixture
def cache():
    return HistoryCache()


@pytest.fixture
def runner(backend, cache):
    return PreprocessingSessionInterface(DatasetAccess(backend), PreprocessingResultsAccess(cache))


@pytest.fixture
def reports(monkeypatch):
    sent = []
    monkeypatch.setattr(quillorandex.utils, "send_ex_to_sentry", lambda e, reqscope: sent.append((e, reqscope)))
    return sent


SETTINGS = {"datasetId": "1", "featureSpecs": {"image": {"datatype": "image"}}, "numRecommendedRepeats": 2}


def ctx():
    return CallContext(auth_token={"email": "ann@example.com", "sub": "u1"}, auth_token_raw="secret-token",
                       user_email="ann@example.com", user_id="u1")


def statuses(cache):
    return [record["status"] for _, record in cache.history]


def test_module_body():
    assert refinedesk.DataLoader is DataLoader
    assert refinedesk.DatasetSettings is DatasetSettings
    assert refinedesk.DataFrameResolver is DataFrameResolver
    assert refinedesk.KernelError is KernelError
    assert refinedesk.utils is quillorandex.utils
    assert refinedesk.logger.name == "quillorandex.refinedesk"
    assert PreprocessingSessionInterface.__bases__ == (object,)


def test_a_successful_session_writes_its_records_in_order(runner, cache, reports):
    assert runner.run(ctx(), SETTINGS, "s1") is None
    assert {key for key, _ in cache.history} == {"s1"}
    texts = statuses(cache)
    assert texts[0] == "Initializing preprocessing..."
    assert texts[-1] == "complete"
    # the stand-in loader reports twice per column: once short, once with samples
    assert texts[1:-1] == [
        "Step 0/3 for feature 'size': building numerical pipeline",
        "Step 0/3 for feature 'size': building numerical pipeline' [2 / 2 samples processed]",
        "Step 1/3 for feature 'kind': building categorical pipeline",
        "Step 1/3 for feature 'kind': building categorical pipeline' [2 / 2 samples processed]",
        "Step 2/3 for feature 'image': building image pipeline",
        "Step 2/3 for feature 'image': building image pipeline' [2 / 2 samples processed]",
    ]
    for _, record in cache.history[:-1]:
        assert record["metadata"] is None and record["error"] is None
    final = cache.history[-1][1]
    assert list(final) == ["metadata", "status", "error"]
    # the image cells were joined onto the CSV file's folder, so the loader could read the files
    assert final["metadata"]["image"]["total_bytes"] == 2 * len(b"\x89PNGa.png")
    assert final["error"] is None
    assert reports == []


def test_the_runner_hands_the_settings_on_as_the_parts_expect(runner, monkeypatch):
    seen = {}

    class Loader:
        @classmethod
        def compute_metadata(cls, df, dataset_settings, num_repeats=None, on_status_updated=None):
            seen.update(df=df, settings=dataset_settings, num_repeats=num_repeats)
            return {"rows": len(df)}

    class Resolver:
        @staticmethod
        def resolve_dataframe(df, settings_dict):
            seen["resolver_settings"] = settings_dict
            return df

    monkeypatch.setattr(refinedesk, "DataLoader", Loader)
    monkeypatch.setattr(refinedesk, "DataFrameResolver", Resolver)
    runner.run(ctx(), SETTINGS, "s1")
    assert seen["resolver_settings"] is SETTINGS
    assert isinstance(seen["settings"], DatasetSettings)
    assert seen["num_repeats"] == 2
    assert list(seen["df"]["image"])[0].endswith("/flowers/img/a.png")
    assert runner._results_access.get_results("s1")["metadata"] == {"rows": 2}


class Level(enum.IntEnum):
    HIGH = 3


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("image", "img", 4, 1), {}, "Step 1/4 for feature 'img': building image pipeline"),
        (("image", "img", 4, 1), {"index": 0, "size": 10},
         "Step 1/4 for feature 'img': building image pipeline' [0 / 10 samples processed]"),
        (("image", "img", 4, 1, 7, 10), {},
         "Step 1/4 for feature 'img': building image pipeline' [7 / 10 samples processed]"),
        (("image", "img", 4, 1), {"index": 5, "size": 0}, "Step 1/4 for feature 'img': building image pipeline"),
        (("image", "img", 4, 1), {"size": 10}, "Step 1/4 for feature 'img': building image pipeline"),
        (("image", "img", 4, 1), {"index": 3, "size": None}, "Step 1/4 for feature 'img': building image pipeline"),
        ((), {"status": "text", "feature_name": 5, "total_steps": 2.5, "steps_completed": Level.HIGH},
         "Step 3/2.5 for feature '5': building text pipeline"),
    ],
)
def test_progress_texts(runner, cache, monkeypatch, args, kwargs, expected):
    answers = []

    class Loader:
        @classmethod
        def compute_metadata(cls, df, dataset_settings, num_repeats=None, on_status_updated=None):
            answers.append(on_status_updated(*args, **kwargs))
            return {}

    monkeypatch.setattr(refinedesk, "DataLoader", Loader)
    runner.run(ctx(), SETTINGS, "s1")
    assert answers == [None]
    assert statuses(cache) == ["Initializing preprocessing...", expected, "complete"]
    assert cache.history[1][1] == {"metadata": None, "status": expected, "error": None}


def test_an_unusable_table_fails_the_session(runner, cache, monkeypatch, reports):
    called = []
    monkeypatch.setattr(refinedesk, "DataFrameResolver", type("R", (), {"resolve_dataframe": staticmethod(lambda df, s: None)}))
    monkeypatch.setattr(refinedesk, "DataLoader", type("L", (), {"compute_metadata": classmethod(lambda *a, **k: called.append(1))}))
    runner.run(ctx(), SETTINGS, "s1")
    assert called == []
    assert statuses(cache) == ["Initializing preprocessing...", "failed"]
    failed = cache.history[-1][1]
    assert failed["metadata"] is None
    assert failed["error"]["error"] == "Error during preprocessing!"
    assert "ValueError: Invalid dataframe!" in failed["error"]["details"]
    [(error, _)] = reports
    assert isinstance(error, ValueError) and str(error) == "Invalid dataframe!"


def test_settings_that_cannot_be_read_fail_at_once(runner, cache, reports):
    assert runner.run(ctx(), ["not", "a", "mapping"], "s1") is None
    assert statuses(cache) == ["failed"]
    assert isinstance(reports[0][0], TypeError)


def test_a_dataset_that_cannot_be_loaded_fails_the_session(runner, cache, reports, caplog):
    settings = dict(SETTINGS, datasetId="2")
    with caplog.at_level(logging.ERROR):
        assert runner.run(ctx(), settings, "s2") is None
    assert statuses(cache) == ["Initializing preprocessing...", "failed"]
    assert "FileNotFoundError" in cache.history[-1][1]["error"]["details"]
    logged = [r for r in caplog.records if r.name == "quillorandex.refinedesk"]
    assert [r.getMessage() for r in logged] == ["Exception in preprocessing session interface!"]
    assert isinstance(logged[0].exc_info[1], FileNotFoundError)


def test_the_error_report_gets_an_enlarged_context_without_the_raw_token(runner, reports):
    reqscope = ctx()
    before = dict(reqscope)
    runner.run(reqscope, dict(SETTINGS, datasetId="2"), "s2")
    [(error, context)] = reports
    assert isinstance(error, FileNotFoundError)
    assert type(context) is CallContext
    assert list(context) == ["auth_token", "auth_token_raw", "user_email", "user_id",
                             "preprocessing_session_id", "dataset_settings_dict", "logrocket_url"]
    assert context["auth_token_raw"] == "[Filtered]"
    assert "secret-token" not in repr(context)
    assert context["preprocessing_session_id"] == "s2"
    assert context["dataset_settings_dict"]["datasetId"] == "2"
    assert context["logrocket_url"] == ""
    assert context["auth_token"] is reqscope["auth_token"]
    assert dict(reqscope) == before  # the caller's own context is unchanged


@pytest.mark.parametrize("reqscope", [CallContext(auth_token_raw=None), CallContext(user_id="u1")])
def test_a_context_without_a_token_is_reported_as_it_is(runner, reports, reqscope):
    runner.run(reqscope, dict(SETTINGS, datasetId="2"), "s2", logrocket_url="https://logrocket/x")
    [(_, context)] = reports
    assert context.get("auth_token_raw", "absent") == reqscope.get("auth_token_raw", "absent")
    assert context["logrocket_url"] == "https://logrocket/x"


def test_interrupts_are_not_caught(runner, cache, monkeypatch, reports):
    def interrupt(df, settings):
        raise KeyboardInterrupt

    monkeypatch.setattr(refinedesk, "DataFrameResolver", type("R", (), {"resolve_dataframe": staticmethod(interrupt)}))
    with pytest.raises(KeyboardInterrupt):
        runner.run(ctx(), SETTINGS, "s1")
    assert statuses(cache) == ["Initializing preprocessing..."]
    assert reports == []


def test_an_error_of_a_failure_step_leaves_run(backend, reports):
    class Refusing:
        def set_results(self, session_id, status, metadata=None, error=None):
            raise OSError(f"store refused {status}")

    runner = PreprocessingSessionInterface(DatasetAccess(backend), Refusing())
    with pytest.raises(OSError, match="store refused failed") as raised:
        runner.run(ctx(), SETTINGS, "s1")
    assert "store refused Initializing preprocessing..." in str(raised.value.__context__)
    assert reports == []


def test_run_internal_raises_what_goes_wrong(runner):
    with pytest.raises(FileNotFoundError):
        runner._run_internal(ctx(), dict(SETTINGS, datasetId="2"), "s2")
