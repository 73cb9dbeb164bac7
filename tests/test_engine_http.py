"""The engine's HTTP routes over a real server: preprocessing sessions run by
the background executor on real CSV files, datatype inference, testing and
serving sessions, and the HTTP errors of failing facades."""
import io
import json
import threading
import time
import zipfile

import pytest
import requests
from werkzeug.serving import make_server

from quillorandex.api.base import create_app

SAMPLE_SETTINGS = {
    "datasetId": "1",
    "featureSpecs": {
        "petal_length": {"datatype": "numerical"},
        "species": {"datatype": "categorical"},
        "image_path": {"datatype": "image"},
    },
}


@pytest.fixture
def registry(tmp_path):
    """The shipped sample dataset, one whose file is missing and one that is empty."""
    from quillorandex.backend import DEFAULT_REGISTRY

    (tmp_path / "empty.csv").write_text("")
    with open(DEFAULT_REGISTRY, encoding="utf-8") as f:
        sample = json.load(f)[0]
    sample["location"] = str(__import__("pathlib").Path(DEFAULT_REGISTRY).parent / sample["location"])
    records = [
        sample,
        {"id": "2", "name": "missing", "location": str(tmp_path / "nowhere.csv")},
        {"id": "3", "name": "empty", "location": "empty.csv"},
    ]
    path = tmp_path / "datasets.json"
    path.write_text(json.dumps(records))
    return path


@pytest.fixture
def server(registry, tmp_path):
    app = create_app(preview_cache=None, dataset_registry=str(registry), max_serving_ttl=60,
                     serving_dir=str(tmp_path / "serving"))
    app.config["AUTH_TOKENS"] = {"t-ann": {"email": "ann@example.com", "sub": "u1"}}
    http = make_server("127.0.0.1", 0, app, threaded=True)
    thread = threading.Thread(target=http.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    engine = app.extensions["quillorandex"]
    try:
        yield f"http://127.0.0.1:{http.server_port}", engine
    finally:
        http.shutdown()
        thread.join(10)
        engine.executor.shutdown(wait=True)


def poll(url, done, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        answer = requests.get(url, timeout=5)
        if done(answer) or time.monotonic() > deadline:
            return answer
        time.sleep(0.05)


@pytest.mark.timeout(60)
def test_a_preprocessing_session_runs_to_complete(server):
    base, engine = server
    answer = requests.post(f"{base}/datasets/preprocessing", json={"datasetSettings": SAMPLE_SETTINGS}, timeout=5)
    assert answer.status_code == 202
    session_id = answer.json()["preprocessingSessionId"]
    status = poll(f"{base}/datasets/preprocessing/{session_id}", lambda a: a.json()["status"] in ("complete", "failed"))
    body = status.json()
    assert body["status"] == "complete", body
    assert (body["isPresent"], body["isComplete"], body["error"]) == (True, True, None)
    assert body["metadata"]["species"] == {"num_rows": 12, "num_classes": 3}
    assert body["metadata"]["image_path"]["total_bytes"] > 0  # every image file was found


@pytest.mark.timeout(60)
def test_an_unknown_session_is_waiting_for_data(server):
    base, _ = server
    body = requests.get(f"{base}/datasets/preprocessing/nothing-yet", timeout=5).json()
    assert body == {"status": "Waiting for data...", "isPresent": False, "isComplete": False, "error": None}


@pytest.mark.timeout(60)
def test_a_dataset_that_cannot_be_loaded_ends_failed(server):
    base, _ = server
    settings = dict(SAMPLE_SETTINGS, datasetId="2")
    session_id = requests.post(f"{base}/datasets/preprocessing", json={"datasetSettings": settings},
                               headers={"Authorization": "Bearer t-ann"}, timeout=5).json()["preprocessingSessionId"]
    body = poll(f"{base}/datasets/preprocessing/{session_id}", lambda a: a.json()["status"] == "failed").json()
    assert body["status"] == "failed"
    assert (body["isPresent"], body["isComplete"]) == (True, False)
    assert body["error"]["error"] == "Error during preprocessing!"
    assert "FileNotFoundError" in body["error"]["details"]
    assert "metadata" not in body


@pytest.mark.timeout(60)
def test_datatype_inference_with_the_usage_event(server):
    base, engine = server
    answer = requests.get(f"{base}/datasets/1/datatypes", headers={"Authorization": "Bearer t-ann"}, timeout=5)
    assert answer.status_code == 200
    datatypes = answer.json()["datatypes"]
    assert {name: d["default"] for name, d in datatypes.items()} == {
        "petal_length": "numerical", "species": "categorical", "image_path": "image"}
    [(event, user, payload)] = engine.tracker.events
    assert (event, user, payload["dataset_id"], payload["is_qdex_sourced"]) == ("data-selected", "ann@example.com", "1", True)
    assert payload["path"].endswith("flowers/data.csv")


@pytest.mark.timeout(60)
def test_an_anonymous_inference_sends_no_event(server):
    base, engine = server
    assert requests.post(f"{base}/datasets/1/datatypes", json={"projectId": 4}, timeout=5).status_code == 200
    assert list(engine.tracker.events) == []


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "method, path, payload, code, error",
    [
        ("get", "/datasets/9/datatypes", None, 404, "No dataset with id 9"),
        ("get", "/datasets/3/datatypes", None, 422, None),  # empty file: the facade's KernelError
        ("post", "/datasets/preprocessing", {"settings": {}}, 400, "Missing field 'datasetSettings'"),
        ("post", "/datasets/preprocessing", {"datasetSettings": [1]}, 400, "dataset settings must be a mapping"),
        ("post", "/serving", {"modelId": "m", "ttl": 61}, 400, "ttl cannot exceed 60"),
        ("post", "/testing", [1, 2], 400, "The request body must be a JSON object"),
        ("get", "/serving/none/status", None, 404, "No serving session none"),
    ],
)
def test_facade_errors_answer_with_http_errors(server, method, path, payload, code, error):
    base, _ = server
    answer = getattr(requests, method)(f"{base}{path}", json=payload, timeout=5)
    assert answer.status_code == code
    if error is not None:
        assert answer.json()["error"] == error
    else:
        assert answer.json()["error"]["error"] == "Couldn't get data types because the Kernel responded with an error"


@pytest.mark.timeout(60)
def test_a_body_that_is_not_json_is_refused(server):
    base, _ = server
    answer = requests.post(f"{base}/datasets/preprocessing", data="{not json",
                           headers={"Content-Type": "application/json"}, timeout=5)
    assert answer.status_code == 400
    assert answer.json() == {"error": "The request body is not valid JSON"}


@pytest.fixture
def client(registry, tmp_path):
    app = create_app(dataset_registry=str(registry), serving_dir=str(tmp_path / "serving"))
    try:
        yield app.test_client()
    finally:
        app.extensions["quillorandex"].executor.shutdown(wait=True)


@pytest.mark.parametrize("path, first_field", [
    ("/datasets/preprocessing", "datasetSettings"), ("/testing", "modelsInfo"), ("/serving", "modelId"),
])
@pytest.mark.parametrize("content_type, data, error", [
    ("application/json", "{bad", "The request body is not valid JSON"),
    ("application/json", "", "The request body is not valid JSON"),
    ("application/json", '{"logrocketUrl": ""}', "Missing field {field!r}"),
    ("application/json", "null", "Missing field {field!r}"),
    ("text/plain", '{"logrocketUrl": ""}', "Missing field {field!r}"),  # not JSON by its type: no fields
])
def test_a_body_route_tells_bad_json_from_a_missing_field(client, path, first_field, content_type, data, error):
    answer = client.post(path, data=data, content_type=content_type)
    assert answer.status_code == 400
    assert answer.get_json() == {"error": error.format(field=first_field)}


@pytest.mark.timeout(60)
def test_a_serving_session_serves_until_stopped(server):
    base, engine = server
    answer = requests.post(f"{base}/serving", json={"modelId": "m1", "modelName": "flowers", "ttl": 60,
                                                     "datasetSettings": SAMPLE_SETTINGS}, timeout=5)
    assert answer.status_code == 202
    session_id = answer.json()["servingSessionId"]
    status = poll(f"{base}/serving/{session_id}/status", lambda a: a.status_code == 200)
    assert status.json()["status"] == "serving"
    served = requests.get(f"{base}/serving/{session_id}/file", timeout=5)
    with zipfile.ZipFile(io.BytesIO(served.content)) as archive:
        assert json.loads(archive.read("model.json"))["datasetSettings"] == SAMPLE_SETTINGS
    assert requests.post(f"{base}/serving/{session_id}/stop", timeout=5).status_code == 200
    assert engine.broker.published[-1] == {"event": "serving-stop", "payload": {"serving_session_id": session_id}}
    assert requests.get(f"{base}/serving/{session_id}/status", timeout=5).json()["status"] == "stopped"


@pytest.mark.timeout(60)
def test_a_testing_session_reports_its_results(server):
    base, _ = server
    answer = requests.post(f"{base}/testing", json={"modelsInfo": {"m1": {}}, "tests": ["confusion_matrix"]}, timeout=5)
    session_id = answer.json()["testingSessionId"]
    status = poll(f"{base}/testing/{session_id}/status", lambda a: a.json().get("message") == "Completed").json()
    assert status == {"message": "Completed", "progress": 1.0, "error": None}
    results = requests.get(f"{base}/testing/{session_id}/results", timeout=5).json()
    assert results == {"confusion_matrix": {"models": ["m1"], "outcome": "done"}}
    assert requests.get(f"{base}/testing/unknown/status", timeout=5).json() == {}
