"""Usage events: payload keys and their order, the merge rule, the clock,
and nothing sent when a step before `emit` fails."""
import datetime as real_datetime
import inspect
import re

import pytest

from quillorandex.reqscope import CallContext
from quillorandex.tracking import contactbind, fitbegin, fithalt
from quillorandex.tracking import utils as tracking_utils


class Tracker:
    def __init__(self, log=None):
        self.events = []
        self.log = log if log is not None else []

    def emit(self, *args, **kwargs):
        self.log.append("emit")
        self.events.append((args, kwargs))
        return "ignored"


@pytest.fixture
def tracker():
    return Tracker()


def sent(tracker):
    (args, kwargs), = tracker.events
    assert kwargs == {}
    return args


def test_training_started_payload_and_merge(tracker, monkeypatch):
    graph = {"spec": 1}
    seen = []
    monkeypatch.setattr(fitbegin, "get_tool_version", lambda: "1.2.3")
    monkeypatch.setattr(fitbegin, "get_layer_counts", lambda g: seen.append(g) or {"num_dense": 2, "model_id": "from-counts"})
    reqscope = CallContext(user_email="a@b")
    assert fitbegin.send_fitbegin(tracker, reqscope, "m1", graph) is None
    name, context, payload = sent(tracker)
    assert name == "training-started" and context is reqscope and seen[0] is graph
    assert list(payload.items()) == [("model_id", "from-counts"), ("version", "1.2.3"), ("num_dense", 2)]


FITHALT_ARGS = dict(
    model_id="m1", graph_spec={"g": {"type": "Dense"}}, training_duration=12.5, dataset_size=1000, sample_size=10,
    num_iters_completed=40, num_epochs_completed=4, batch_size=8, data_units_iter_based=320,
    data_units_epoch_based=4000, model_params=111, trainable_params=99, progress=0.5,
    all_output_summaries=[{"loss": 1}],
)
FITHALT_KEYS = [
    "model_id", "dataset_size_bytes", "sample_size", "num_iters_completed", "num_epochs_completed", "batch_size",
    "data_units_iter_based", "data_units_epoch_based", "model_params", "trainable_params", "training_duration", "progress",
]


def test_training_stopped_payload_order_and_merges(tracker, monkeypatch):
    monkeypatch.setattr(fithalt, "get_layer_counts", lambda g: {"num_dense": 1, "batch_size": "counts", "progress": "counts"})
    monkeypatch.setattr(fithalt, "aggregate_summaries", lambda s: {"avg_loss": 0.1, "progress": "summaries", "num_dense": 7})
    monkeypatch.setattr(fithalt, "get_tool_version", lambda: pytest.fail("the version is not sent"))
    reqscope = CallContext()
    fithalt.send_fithalt(tracker, reqscope, **FITHALT_ARGS)
    name, context, payload = sent(tracker)
    assert name == "training-stopped" and context is reqscope
    assert list(payload) == FITHALT_KEYS + ["num_dense", "avg_loss"]
    assert list(payload)[10] == "training_duration"
    assert payload["dataset_size_bytes"] == 1000 and payload["training_duration"] == 12.5
    assert (payload["batch_size"], payload["progress"], payload["num_dense"]) == ("counts", "summaries", 7)


def test_training_stopped_takes_sixteen_required_parameters(tracker):
    params = inspect.signature(fithalt.send_fithalt).parameters
    assert list(params) == ["tracker", "reqscope", "model_id", "graph_spec", "training_duration", "dataset_size",
                            "sample_size", "num_iters_completed", "num_epochs_completed", "batch_size",
                            "data_units_iter_based", "data_units_epoch_based", "model_params", "trainable_params",
                            "progress", "all_output_summaries"]
    assert all(p.default is inspect.Parameter.empty for p in params.values())
    partial = dict(FITHALT_ARGS)
    del partial["progress"]
    with pytest.raises(TypeError):
        fithalt.send_fithalt(tracker, {}, **partial)
    assert tracker.events == []
    fithalt.send_fithalt(tracker, {}, *FITHALT_ARGS.values())  # positionally, in parameter order
    assert sent(tracker)[2]["progress"] == 0.5


class Clock:
    """Stands in for the datetime module: a fixed UTC time."""

    def __init__(self, moment):
        self.timezone = real_datetime.timezone

        class FixedDatetime(real_datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                assert tz is real_datetime.timezone.utc
                return moment

        self.datetime = FixedDatetime


@pytest.mark.parametrize(
    "moment, text",
    [
        (real_datetime.datetime(2027, 1, 2, 3, 4, 5, tzinfo=real_datetime.timezone.utc), "2027-01-02T03:04:05"),
        (real_datetime.datetime(2027, 1, 2, 3, 4, 5, 7, tzinfo=real_datetime.timezone.utc), "2027-01-02T03:04:05.000007"),
        (real_datetime.datetime(999, 12, 31, 23, 59, 59, 999999, tzinfo=real_datetime.timezone.utc), "0999-12-31T23:59:59.999999"),
    ],
)
def test_contactbind_time_text(tracker, monkeypatch, moment, text):
    monkeypatch.setattr(contactbind, "datetime", Clock(moment))
    contactbind.send_contactbind(tracker, CallContext())
    assert sent(tracker)[2]["$time"] == text


def test_contactbind_payload_and_call_order(monkeypatch):
    log = []
    tracker = Tracker(log)

    class Context(dict):
        def get(self, key, default=None):
            log.append("get " + key)
            return super().get(key, default)

    def tracing(name, value):
        return lambda: log.append(name) or value

    monkeypatch.setattr(contactbind, "get_tool_version", tracing("version", "9.9"))
    monkeypatch.setattr(contactbind, "get_gpu_count", tracing("gpus", 2))
    monkeypatch.setattr(contactbind, "get_cpu_count", tracing("cpus", 16))
    monkeypatch.setattr(contactbind, "get_system", tracing("system", "Windows"))
    reqscope = Context(user_email="u@x.org", user_id="sub-1")
    before = real_datetime.datetime.now(real_datetime.timezone.utc).replace(tzinfo=None)
    assert contactbind.send_contactbind(tracker, reqscope) is None
    name, context, payload = sent(tracker)
    assert name == "contactbind" and context is reqscope
    assert list(payload) == ["email", "user_id", "Version", "$time", "Session ID", "Number of GPUs", "Number of CPUs", "OS"]
    assert payload["email"] == "u@x.org" and payload["user_id"] == "sub-1" and payload["Version"] == "9.9"
    assert (payload["Session ID"], payload["Number of GPUs"], payload["Number of CPUs"], payload["OS"]) == ("", 2, 16, "Windows")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", payload["$time"])
    stamp = real_datetime.datetime.fromisoformat(payload["$time"])
    assert abs((stamp - before).total_seconds()) < 5  # UTC, not local time
    assert log == ["get user_email", "get user_id", "version", "gpus", "cpus", "system", "emit"]


def test_contactbind_without_user_keys_still_sends(tracker):
    contactbind.send_contactbind(tracker, CallContext())
    payload = sent(tracker)[2]
    assert payload["email"] is None and payload["user_id"] is None and payload["Session ID"] == ""
    assert contactbind.send_contactbind.__doc__ == "Sends a MixPanel event when user logs in"


class Boom(Exception):
    pass


def boom(*args):
    raise Boom()


@pytest.mark.parametrize(
    "module, name, call",
    [
        (fitbegin, "get_tool_version", lambda t: fitbegin.send_fitbegin(t, {}, "m", {})),
        (fitbegin, "get_layer_counts", lambda t: fitbegin.send_fitbegin(t, {}, "m", {})),
        (fithalt, "get_layer_counts", lambda t: fithalt.send_fithalt(t, {}, **FITHALT_ARGS)),
        (fithalt, "aggregate_summaries", lambda t: fithalt.send_fithalt(t, {}, **FITHALT_ARGS)),
        (contactbind, "get_tool_version", lambda t: contactbind.send_contactbind(t, {})),
        (contactbind, "get_system", lambda t: contactbind.send_contactbind(t, {})),
    ],
)
def test_a_failing_step_sends_nothing(tracker, monkeypatch, module, name, call):
    monkeypatch.setattr(module, name, boom)
    with pytest.raises(Boom):
        call(tracker)
    assert tracker.events == []


def test_errors_of_the_context_and_of_emit_pass_through(tracker):
    class Refusing(dict):
        def get(self, key, default=None):
            raise Boom()

    with pytest.raises(Boom):
        contactbind.send_contactbind(tracker, Refusing())
    assert tracker.events == []

    class FailingTracker:
        def emit(self, *args):
            raise Boom()

    for send in (lambda t: fitbegin.send_fitbegin(t, {}, "m", {}), lambda t: contactbind.send_contactbind(t, {}),
                 lambda t: fithalt.send_fithalt(t, {}, **FITHALT_ARGS)):
        with pytest.raises(Boom):
            send(FailingTracker())


def test_events_with_the_engine_tracking_helpers(tracker):
    graph = {"a": {"type": "Dense"}, "b": {"type": "Dense"}, "c": {"type": "Conv"}}
    fitbegin.send_fitbegin(tracker, {}, "m", graph)
    fithalt.send_fithalt(tracker, {}, **dict(FITHALT_ARGS, graph_spec=graph, all_output_summaries=[{"loss": 1.0}, {"loss": 3.0}]))
    contactbind.send_contactbind(tracker, {"user_email": "e"})
    started, stopped, login = [args[2] for args, _ in tracker.events]
    assert started == {"model_id": "m", "version": tracking_utils.get_tool_version(), "num_Dense_layers": 2, "num_Conv_layers": 1}
    assert stopped["avg_loss"] == 2.0 and stopped["num_Conv_layers"] == 1
    assert login["Number of CPUs"] == tracking_utils.get_cpu_count() and login["OS"] == tracking_utils.get_system()


def test_module_names():
    assert fitbegin.get_layer_counts is tracking_utils.get_layer_counts
    assert fithalt.aggregate_summaries is tracking_utils.aggregate_summaries
    assert fithalt.get_tool_version is tracking_utils.get_tool_version
    assert contactbind.datetime is real_datetime
    assert str(inspect.signature(fitbegin.send_fitbegin)) == "(tracker, reqscope, model_id, graph_spec)"
    assert str(inspect.signature(contactbind.send_contactbind)) == "(tracker, reqscope)"
