"""The back end's Celery application (stand-in)."""
import os

from celery import Celery

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "dorv.settings")

_REDIS = os.environ.get("DORV_REDIS_URL", "redis://127.0.0.1:6379/0")

app = Celery("dorv", broker=_REDIS, backend=_REDIS)
app.conf.task_default_queue = "dorv"
