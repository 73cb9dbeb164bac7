"""The back end's Celery application (stand-in)."""
import os

from celery import Celery

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "dorv.settings")

_REDIS = os.environ.get("DORV_REDIS_URL", "redis://127.0.0.1:6379/0")

# A Redis that cannot be reached ends a call within a few seconds, with an
# error naming its address, rather than after twenty silent retries a second
# apart. The result store retries twice, logging each retry; the broker's
# connection, whose retries would log nothing, is tried once.
CONNECT_TIMEOUT = 2.0
_RETRY_POLICY = {"max_retries": 2, "interval_start": 0.5, "interval_step": 0.5, "interval_max": 0.5}

app = Celery("dorv", broker=_REDIS, backend=_REDIS, include=["dorv.tasks.definitions"])
app.conf.update(
    task_default_queue="dorv",
    broker_connection_timeout=CONNECT_TIMEOUT,
    broker_transport_options={"max_retries": 0, "socket_connect_timeout": CONNECT_TIMEOUT},
    task_publish_retry_policy=_RETRY_POLICY,
    redis_socket_connect_timeout=CONNECT_TIMEOUT,
    result_backend_transport_options={"retry_policy": _RETRY_POLICY},
)

# Every process that loads the application knows its tasks by name, not only
# the worker. Only the modules are imported: the worker's start-up step would
# also set Django up, which a process may be in the middle of doing.
for _name in app.conf.include:
    app.loader.import_task_module(_name)
