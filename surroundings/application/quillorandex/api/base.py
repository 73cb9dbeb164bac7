"""The engine's HTTP layer (stand-in): the application and its routes."""
import logging

import flask

logging.getLogger(__name__).info("HTTP layer loaded")


def create_app(preview_cache=None):
    app = flask.Flask("quillorandex")
    app.config["PREVIEW_CACHE"] = preview_cache

    @app.route("/healthy")
    def healthy():
        return flask.jsonify({"healthy": True})

    return app
