"""The datasets facade: preprocessing sessions queued by settings hash, their
status answer, and datatype inference on real CSV files."""
import pytest

import quillorandex.tracking
import quillorandex.utils
from quillorandex import framedesk
from quillorandex.backend import BackendClient
from quillorandex.caching.base import DictCache
from quillorandex.data.settings import DatasetSettings
from quillorandex.data.type_inference import TypeInferrer
from quillorandex.events import EventTracker
from quillorandex.framedesk import DatasetsInterface
from quillorandex.reqscope import CallContext
from quillorandex.resources.datasets import DatasetAccess
from quillorandex.resources.outcomestash import PreprocessingResultsAccess
from quillorandex.utils import KernelError


class RecordingExecutor:
    def __init__(self):
        self.queued = []

    def enqueue(self, task_name, *args, **kwargs):
        self.queued.append((task_name, args, kwargs))


SETTINGS = {"datasetId": "1", "featureSpecs": {"image": {"datatype": "image"}}}


@pytest.fixture
def backend(tmp_path):
    client = BackendClient(registry="")
    good = tmp_path / "good.csv"
    good.write_text("size,kind,image\n1,cat,a.png\n2,dog,b.png\n")
    empty = tmp_path / "empty.csv"
    empty.write_text("")
    client.add_dataset("1", str(good), name="good", is_quillorandex_sourced=True)
    client.add_dataset("2", str(empty), name="empty")
    client.add_dataset("3", None, name="no location")  # location not text
    return client


@pytest.fixture
def facade(backend):
    executor = RecordingExecutor()
    tracker = EventTracker()
    results = PreprocessingResultsAccess(DictCache())
    interface = DatasetsInterface(executor, tracker, results, DatasetAccess(backend))
    return interface


def ctx(email="ann@example.com", user_id="u1"):
    return CallContext(auth_token=None, auth_token_raw="raw", user_email=email, user_id=user_id)


def test_module_body():
    assert framedesk.DatasetSettings is DatasetSettings
    assert framedesk.TypeInferrer is TypeInferrer
    assert framedesk.KernelError is KernelError
    assert framedesk.utils is quillorandex.utils
    assert framedesk.tracking is quillorandex.tracking
    assert framedesk.logger.name == "quillorandex.framedesk"
    assert DatasetsInterface.__bases__ == (object,)


def test_constructor_keeps_the_collaborators_in_order():
    interface = DatasetsInterface("executor", "tracker", "results", "datasets")
    assert (interface._task_executor, interface._event_tracker, interface._results_access, interface._dataset_access) == (
        "executor", "tracker", "results", "datasets")


def test_equal_settings_give_the_same_id_and_queue_twice(facade):
    reqscope = ctx()
    first = facade.start_preprocessing(reqscope, SETTINGS, "https://logrocket/1")
    second = facade.start_preprocessing(reqscope, dict(SETTINGS))
    assert first == second == DatasetSettings.from_dict(SETTINGS).compute_hash()
    queued = facade._task_executor.queued
    assert queued == [
        ("preprocessing_task", (reqscope, SETTINGS, first), {"logrocket_url": "https://logrocket/1"}),
        ("preprocessing_task", (reqscope, SETTINGS, first), {"logrocket_url": ""}),
    ]
    # the caller context and the raw mapping themselves are handed on
    assert queued[0][1][0] is reqscope and queued[0][1][1] is SETTINGS
    assert facade._results_access.get_results(first) is None  # nothing written before the task runs


def test_settings_that_from_dict_rejects_queue_nothing(facade):
    with pytest.raises(TypeError):
        facade.start_preprocessing(ctx(), ["not", "a", "mapping"])
    assert facade._task_executor.queued == []


def test_an_error_of_enqueue_reaches_the_caller(facade):
    class Broken:
        def enqueue(self, *args, **kwargs):
            raise RuntimeError("queue down")

    facade._task_executor = Broken()
    with pytest.raises(RuntimeError, match="queue down"):
        facade.start_preprocessing(ctx(), SETTINGS)


@pytest.mark.parametrize(
    "write, expected",
    [
        (None, ("Waiting for data...", False, False, None)),
        (("Initializing preprocessing...", {}), ("Initializing preprocessing...", True, False, None)),
        (("complete", {"metadata": {"m": 1}}), ("complete", True, True, None)),
        (("failed", {"error": {"error": "Error during preprocessing!"}}),
         ("failed", True, False, {"error": "Error during preprocessing!"})),
    ],
)
def test_preprocessing_status_answer(facade, write, expected):
    if write is not None:
        status, extra = write
        facade._results_access.set_results("s1", status, **extra)
    answer = facade.get_preprocessing_status("s1")
    assert type(answer) is tuple
    assert answer == expected


def test_preprocessing_status_of_a_record_without_status(facade):
    facade._results_access._cache.put("s1", {"metadata": None, "status": None, "error": None})
    assert facade.get_preprocessing_status("s1") == ("Waiting for data...", False, False, None)


def test_infer_datatypes_sends_the_data_selected_event(facade, backend):
    reqscope = ctx()
    datatypes = facade.infer_datatypes(reqscope, "1")
    assert datatypes["size"]["default"] == "numerical"
    assert datatypes["kind"]["default"] == "categorical"
    assert datatypes["image"]["default"] == "image"
    [event] = facade._event_tracker.events
    location = backend.get_dataset(None, "1")["location"]
    assert event == ("data-selected", "ann@example.com",
                     {"path": location, "is_qdex_sourced": True, "dataset_id": "1"})


@pytest.mark.parametrize(
    "reqscope, dataset_id",
    [(ctx(email=None, user_id=None), "1"), (ctx(email="", user_id=""), "1"), (CallContext(), "1")],
)
def test_infer_datatypes_without_a_known_caller_sends_no_event(facade, reqscope, dataset_id):
    assert "size" in facade.infer_datatypes(reqscope, dataset_id)
    assert list(facade._event_tracker.events) == []


def test_infer_datatypes_with_an_empty_dataset_id_sends_no_event(facade, backend):
    backend.add_dataset("", backend.get_dataset(None, "1")["location"])
    assert "size" in facade.infer_datatypes(ctx(), "")
    assert list(facade._event_tracker.events) == []


def test_a_value_error_of_loading_becomes_a_kernel_error(facade):
    with pytest.raises(KernelError) as raised:
        facade.infer_datatypes(ctx(), "2")  # the empty file: pandas' EmptyDataError is a ValueError
    assert raised.value.message == "Couldn't get data types because the Kernel responded with an error"
    assert isinstance(raised.value.__context__, ValueError)
    assert list(facade._event_tracker.events) == []


def test_a_value_error_of_the_inferrer_becomes_a_kernel_error(facade, monkeypatch):
    class Refusing:
        @classmethod
        def with_default_settings(cls):
            return cls()

        def get_valid_and_default_datatypes_for_dataframe(self, df):
            raise ValueError("cannot infer")

    monkeypatch.setattr(framedesk, "TypeInferrer", Refusing)
    with pytest.raises(KernelError, match="Couldn't get data types"):
        facade.infer_datatypes(ctx(), "1")


@pytest.mark.parametrize("dataset_id, error_type", [("3", AttributeError), ("9", LookupError)])
def test_other_errors_of_loading_pass_unchanged(facade, dataset_id, error_type):
    with pytest.raises(error_type) as raised:
        facade.infer_datatypes(ctx(), dataset_id)
    assert not isinstance(raised.value, KernelError)


def test_a_failing_usage_event_fails_the_inference(facade):
    class Refusing:
        def emit(self, *args):
            raise ConnectionError("analytics down")

    facade._event_tracker = Refusing()
    with pytest.raises(ConnectionError, match="analytics down"):
        facade.infer_datatypes(ctx(), "1")
