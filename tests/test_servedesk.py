"""The testing and serving facade: ids minted by the stores, the queued tasks
with their argument orders, the time-to-live limit and "serving-stop"."""
import pytest

from quillorandex import servedesk
from quillorandex.reqscope import CallContext
from quillorandex.servedesk import InferenceInterface


class Recorder:
    """Executor, broker and stores at once: notes every call in one list."""

    def __init__(self, latest=None):
        self.calls = []
        self.latest = latest

    def enqueue(self, task_name, *args, **kwargs):
        self.calls.append(("enqueue", task_name, args, kwargs))

    def publish(self, message):
        self.calls.append(("publish", message))

    def new_id(self, *args):
        self.calls.append(("new_id", args))
        return f"id-{len(self.calls)}"

    def get_latest(self, session_id):
        self.calls.append(("get_latest", session_id))
        return self.latest

    def get_served_zip(self, session_id):
        self.calls.append(("get_served_zip", session_id))
        return f"/srv/{session_id}.zip"


def facade(max_serving_ttl=None, latest=None):
    recorder = Recorder(latest)
    return InferenceInterface(recorder, recorder, recorder, recorder, max_serving_ttl=max_serving_ttl), recorder


def test_module_body_and_constructor():
    assert servedesk.logger.name == "quillorandex.servedesk"
    assert InferenceInterface.__bases__ == (object,)
    interface = InferenceInterface("e", "b", "t", "s")
    assert (interface._task_executor, interface._message_broker, interface._testing_results_access,
            interface._serving_results_access, interface._max_serving_ttl) == ("e", "b", "t", "s", None)


def test_start_serving_mints_the_id_then_queues_the_task():
    interface, recorder = facade()
    reqscope = CallContext(user_id="u1")
    session_id = interface.start_serving(reqscope, {"port": 1}, {"datasetId": 1}, "m7", "t3", "model", 30)
    assert recorder.calls == [
        ("new_id", (reqscope, "m7")),
        ("enqueue", "serving_task",
         (reqscope, {"port": 1}, {"datasetId": 1}, "m7", "t3", "model", "id-1", 30),
         {"logrocket_url": "", "graph_settings": None}),
    ]
    assert session_id == "id-1"


def test_start_serving_hands_on_the_named_arguments():
    interface, recorder = facade()
    interface.start_serving(None, None, None, "m", "t", "n", 1, graph_settings={"g": 1}, logrocket_url="lr")
    assert recorder.calls[-1][3] == {"logrocket_url": "lr", "graph_settings": {"g": 1}}


@pytest.mark.parametrize(
    "max_ttl, ttl, refused",
    [(None, 10**9, None), (None, None, None), (10, 10, None), (10, 11, "ttl cannot exceed 10"),
     (2.5, 3, "ttl cannot exceed 2.5"), (10, None, TypeError)],
)
def test_the_time_to_live_limit(max_ttl, ttl, refused):
    interface, recorder = facade(max_serving_ttl=max_ttl)
    if refused is None:
        assert interface.start_serving(None, {}, {}, "m", "t", "n", ttl) == "id-1"
        return
    expected = (ValueError, refused) if isinstance(refused, str) else (refused, None)
    with pytest.raises(expected[0]) as raised:
        interface.start_serving(None, {}, {}, "m", "t", "n", ttl)
    if expected[1] is not None:
        assert str(raised.value) == expected[1]
    assert recorder.calls == []  # no id minted, nothing queued


def test_start_testing_mints_the_id_then_queues_the_task():
    interface, recorder = facade()
    reqscope = CallContext()
    assert interface.start_testing(reqscope, {"m1": {}}, ["t1"]) == "id-1"
    assert recorder.calls == [
        ("new_id", ()),
        ("enqueue", "testing_task", (reqscope, "id-1", {"m1": {}}, ["t1"]), {"logrocket_url": ""}),
    ]


def test_an_enqueue_error_returns_no_id():
    interface, recorder = facade()

    def refuse(*args, **kwargs):
        raise RuntimeError("queue down")

    recorder.enqueue = refuse
    with pytest.raises(RuntimeError, match="queue down"):
        interface.start_testing(None, {}, [])


@pytest.mark.parametrize("session_id", ["id-1", 42, None])
def test_stop_serving_publishes_one_message(session_id):
    interface, recorder = facade()
    assert interface.stop_serving(session_id) is None
    assert recorder.calls == [("publish", {"event": "serving-stop", "payload": {"serving_session_id": session_id}})]
    message = recorder.calls[0][1]
    assert list(message) == ["event", "payload"]


def test_serving_queries_pass_the_store_answers():
    interface, recorder = facade(latest={"status": "serving"})
    assert interface.get_serving_status("s1") == {"status": "serving"}
    assert interface.get_serving_file("s1") == "/srv/s1.zip"
    assert recorder.calls == [("get_latest", "s1"), ("get_served_zip", "s1")]


@pytest.mark.parametrize(
    "record, expected",
    [
        (None, {}),
        ({}, {}),
        ({"error": "e"}, {"error": "e"}),
        ({"results": {}}, {"error": None}),
        ({"status": {"progress": 0.5, "error": "old"}, "error": None}, {"progress": 0.5, "error": None}),
    ],
)
def test_testing_status(record, expected):
    interface, _ = facade(latest=record)
    answer = interface.get_testing_status("t1")
    assert answer == expected
    if record and "status" in record:
        assert answer is record["status"]  # written into the store's own mapping


@pytest.mark.parametrize("record, expected", [(None, {}), ({}, {}), ({"results": {"acc": 1}}, {"acc": 1})])
def test_testing_results(record, expected):
    interface, _ = facade(latest=record)
    assert interface.get_testing_results("t1") == expected


def test_testing_results_of_a_record_without_results():
    interface, _ = facade(latest={"status": {}})
    with pytest.raises(KeyError):
        interface.get_testing_results("t1")


def test_fresh_empty_answers_are_not_shared():
    interface, _ = facade()
    first = interface.get_testing_status("t1")
    first["x"] = 1
    assert interface.get_testing_status("t1") == {}
