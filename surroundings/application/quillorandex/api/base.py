"""The engine's HTTP layer (stand-in): the composition root of the engine's
collaborators, and the routes that call its facades."""
import logging
import os
import tempfile
import types

import flask
from werkzeug.exceptions import BadRequest, HTTPException, NotFound

from quillorandex.backend import BackendClient, DatasetNotFound
from quillorandex.caching.base import DictCache
from quillorandex.events import EventTracker
from quillorandex.executor import TaskExecutor
from quillorandex.messaging import MessageBroker
from quillorandex.sessions import ServingResultsAccess, ServingSessions, TestingResultsAccess, testing_task
from quillorandex.utils import KernelError

logger = logging.getLogger(__name__)
logger.info("HTTP layer loaded")

# Largest time to live (seconds) a serving session may ask for; QX_MAX_SERVING_TTL sets another.
DEFAULT_MAX_SERVING_TTL = 3600


class _SessionCache(DictCache):
    """The preprocessing results cache; every record written is logged."""

    def put(self, key, value):
        super().put(key, value)
        logger.debug("Preprocessing session %s: %s", key, value.get("status") if isinstance(value, dict) else value)


def _number(text):
    value = float(text)
    return int(value) if value.is_integer() else value


def build_engine(dataset_registry=None, max_serving_ttl=None, serving_dir=None):
    """Builds the engine's collaborators and facades, wired as the engine runs them."""
    from quillorandex.framedesk import DatasetsInterface
    from quillorandex.refinedesk import PreprocessingSessionInterface
    from quillorandex.reqscope import CallContext
    from quillorandex.resources.datasets import DatasetAccess
    from quillorandex.resources.outcomestash import PreprocessingResultsAccess
    from quillorandex.servedesk import InferenceInterface

    if max_serving_ttl is None:
        max_serving_ttl = _number(os.environ.get("QX_MAX_SERVING_TTL", DEFAULT_MAX_SERVING_TTL))
    if serving_dir is None:
        # made by the first serving session
        serving_dir = os.environ.get("QX_SERVING_DIR") or os.path.join(tempfile.gettempdir(), f"qx-serving-{os.getpid()}")

    engine = types.SimpleNamespace(CallContext=CallContext)
    engine.backend = BackendClient(dataset_registry)
    engine.results_access = PreprocessingResultsAccess(_SessionCache())
    engine.dataset_access = DatasetAccess(engine.backend)
    engine.executor = TaskExecutor()
    engine.tracker = EventTracker()
    engine.broker = MessageBroker()
    engine.testing_store = TestingResultsAccess()
    engine.serving_store = ServingResultsAccess()
    engine.serving = ServingSessions(engine.serving_store, serving_dir)
    engine.broker.subscribe("serving-stop", engine.serving.on_serving_stop)

    engine.preprocessing = PreprocessingSessionInterface(engine.dataset_access, engine.results_access)
    engine.datasets = DatasetsInterface(engine.executor, engine.tracker, engine.results_access, engine.dataset_access)
    engine.inference = InferenceInterface(
        engine.executor, engine.broker, engine.testing_store, engine.serving_store, max_serving_ttl=max_serving_ttl
    )

    engine.executor.register("preprocessing_task", engine.preprocessing.run)
    engine.executor.register(
        "testing_task", lambda *args, **kwargs: testing_task(engine.testing_store, *args, **kwargs)
    )
    engine.executor.register("serving_task", engine.serving.serving_task)
    return engine


def create_app(preview_cache=None, dataset_registry=None, max_serving_ttl=None, serving_dir=None):
    app = flask.Flask("quillorandex")
    app.config["PREVIEW_CACHE"] = preview_cache
    # Raw token -> its claims. The engine takes the claims that the platform's
    # login put in front of it; an unknown token carries none.
    app.config.setdefault("AUTH_TOKENS", {})
    engine = build_engine(dataset_registry, max_serving_ttl, serving_dir)
    app.extensions["quillorandex"] = engine

    def caller():
        return engine.CallContext.from_flask_request(flask.request)

    def body():
        # A body of another content type reads as empty, so its fields are
        # missing; one that claims to be JSON must be JSON.
        if not flask.request.is_json:
            return {}
        try:
            data = flask.request.get_json()
        except BadRequest:
            raise BadRequest("The request body is not valid JSON") from None
        if data is None:
            data = {}
        if not isinstance(data, dict):
            raise BadRequest("The request body must be a JSON object")
        return data

    def required(data, key):
        if key not in data:
            raise BadRequest(f"Missing field {key!r}")
        return data[key]

    @app.before_request
    def read_token():
        header = flask.request.headers.get("Authorization", "")
        if header.startswith("Bearer "):
            token = header[len("Bearer "):]
            flask.request.environ["auth_token_raw"] = token
            flask.request.environ["auth_token"] = app.config["AUTH_TOKENS"].get(token)

    @app.route("/healthy")
    def healthy():
        return flask.jsonify({"healthy": True})

    @app.route("/datasets/preprocessing", methods=["POST"])
    def start_preprocessing():
        data = body()
        settings = required(data, "datasetSettings")
        session_id = engine.datasets.start_preprocessing(caller(), settings, data.get("logrocketUrl", ""))
        return flask.jsonify({"preprocessingSessionId": session_id}), 202

    @app.route("/datasets/preprocessing/<session_id>", methods=["GET"])
    def preprocessing_status(session_id):
        status, is_present, is_complete, error = engine.datasets.get_preprocessing_status(session_id)
        answer = {"status": status, "isPresent": is_present, "isComplete": is_complete, "error": error}
        if is_complete:
            answer["metadata"] = engine.results_access.get_metadata(session_id)
        return flask.jsonify(answer)

    @app.route("/datasets/<dataset_id>/datatypes", methods=["GET", "POST"])
    def infer_datatypes(dataset_id):
        datatypes = engine.datasets.infer_datatypes(caller(), dataset_id)
        return flask.jsonify({"datatypes": datatypes})

    @app.route("/testing", methods=["POST"])
    def start_testing():
        data = body()
        session_id = engine.inference.start_testing(
            caller(), required(data, "modelsInfo"), required(data, "tests"), data.get("logrocketUrl", "")
        )
        return flask.jsonify({"testingSessionId": session_id}), 202

    @app.route("/testing/<session_id>/status", methods=["GET"])
    def testing_status(session_id):
        return flask.jsonify(engine.inference.get_testing_status(session_id))

    @app.route("/testing/<session_id>/results", methods=["GET"])
    def testing_results(session_id):
        return flask.jsonify(engine.inference.get_testing_results(session_id))

    @app.route("/serving", methods=["POST"])
    def start_serving():
        data = body()
        session_id = engine.inference.start_serving(
            caller(),
            data.get("servingSettings"),
            data.get("datasetSettings"),
            required(data, "modelId"),
            data.get("trainingSessionId"),
            data.get("modelName"),
            required(data, "ttl"),
            graph_settings=data.get("graphSettings"),
            logrocket_url=data.get("logrocketUrl", ""),
        )
        return flask.jsonify({"servingSessionId": session_id}), 202

    @app.route("/serving/<session_id>/status", methods=["GET"])
    def serving_status(session_id):
        status = engine.inference.get_serving_status(session_id)
        if status is None:
            raise NotFound(f"No serving session {session_id}")
        return flask.jsonify(status)

    @app.route("/serving/<session_id>/file", methods=["GET"])
    def serving_file(session_id):
        path = engine.inference.get_serving_file(session_id)
        if path is None:
            raise NotFound(f"No served model for session {session_id}")
        return flask.send_file(path, mimetype="application/zip", as_attachment=True, download_name="model.zip")

    @app.route("/serving/<session_id>/stop", methods=["POST"])
    def stop_serving(session_id):
        engine.inference.stop_serving(session_id)
        return flask.jsonify({"servingSessionId": session_id, "stopping": True})

    @app.errorhandler(Exception)
    def engine_error(e):
        if isinstance(e, HTTPException):
            return flask.jsonify({"error": e.description}), e.code
        if isinstance(e, KernelError):
            return flask.jsonify({"error": e.to_dict()}), 422
        if isinstance(e, DatasetNotFound):
            return flask.jsonify({"error": str(e)}), 404
        if isinstance(e, (ValueError, TypeError)):
            return flask.jsonify({"error": str(e)}), 400
        logger.exception("Request failed")
        return flask.jsonify({"error": f"{type(e).__name__}: {e}"}), 500

    return app
