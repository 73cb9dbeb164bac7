"""Testing and serving sessions (stand-in): the result stores the engine's
facade asks, and small tasks that fill them. A testing task reports what it
was asked to test; a serving task writes a model archive and serves it until
it is stopped or its time to live runs out."""
import json
import logging
import os
import threading
import uuid
import zipfile

logger = logging.getLogger(__name__)


class _Store:
    def __init__(self):
        self._records = {}
        self._lock = threading.Lock()

    def put(self, session_id, record):
        with self._lock:
            self._records[session_id] = record

    def get_latest(self, session_id):
        with self._lock:
            return self._records.get(session_id)


class TestingResultsAccess(_Store):
    def new_id(self):
        return uuid.uuid4().hex


class ServingResultsAccess(_Store):
    def __init__(self):
        super().__init__()
        self._zips = {}

    def new_id(self, reqscope, model_id):
        return f"{model_id}-{uuid.uuid4().hex}"

    def set_served_zip(self, session_id, path):
        with self._lock:
            self._zips[session_id] = path

    def get_served_zip(self, session_id):
        with self._lock:
            return self._zips.get(session_id)


def testing_task(store, reqscope, testing_session_id, models_info, tests, logrocket_url=""):
    store.put(testing_session_id, {"status": {"message": "Testing", "progress": 0.0}, "error": None, "results": {}})
    try:
        models = list(models_info or [])
        results = {str(test): {"models": models, "outcome": "done"} for test in tests or []}
    except Exception as e:
        store.put(testing_session_id, {"status": {"message": "Failed", "progress": 0.0}, "error": str(e), "results": {}})
        raise
    store.put(testing_session_id, {"status": {"message": "Completed", "progress": 1.0}, "error": None, "results": results})


class ServingSessions:
    """Runs serving sessions and ends them on "serving-stop"."""

    def __init__(self, store, folder):
        self._store = store
        self._folder = folder
        self._timers = {}
        self._stopped = set()
        self._lock = threading.Lock()

    def serving_task(self, reqscope, serving_settings, dataset_settings_dict, model_id, training_session_id,
                     model_name, serving_session_id, ttl, logrocket_url="", graph_settings=None):
        with self._lock:
            stopped_early = serving_session_id in self._stopped
        if stopped_early:  # the stop came before the task ran
            self._store.put(serving_session_id, {"status": "stopped", "model_id": model_id, "model_name": model_name, "ttl": ttl})
            return
        os.makedirs(self._folder, exist_ok=True)
        path = os.path.join(self._folder, f"{uuid.uuid4().hex}.zip")
        model = {
            "datasetSettings": dataset_settings_dict,
            "graphSettings": graph_settings,
            "trainingSettings": {"trainingSessionId": training_session_id},
            "frontendSettings": {"modelName": model_name, "servingSettings": serving_settings},
        }
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("model.json", json.dumps(model, default=str))
        self._store.set_served_zip(serving_session_id, path)
        self._store.put(serving_session_id, {"status": "serving", "model_id": model_id, "model_name": model_name, "ttl": ttl})
        if isinstance(ttl, (int, float)) and ttl > 0:
            timer = threading.Timer(ttl, self._end, args=(serving_session_id, "expired"))
            timer.daemon = True
            with self._lock:
                self._timers[serving_session_id] = timer
            timer.start()

    def on_serving_stop(self, payload):
        self._end(payload["serving_session_id"], "stopped")

    def _end(self, serving_session_id, status):
        with self._lock:
            self._stopped.add(serving_session_id)
            timer = self._timers.pop(serving_session_id, None)
        if timer is not None:
            timer.cancel()
        record = self._store.get_latest(serving_session_id)
        if record is None:
            logger.warning("No serving session %s to end", serving_session_id)
            return
        if record.get("status") == "serving":
            self._store.put(serving_session_id, dict(record, status=status))
            logger.info("Serving session %s %s", serving_session_id, status)
