"""The back end's Celery application (stand-in)."""
import os

from celery import Celery

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "dorv.settings")

_REDIS = os.environ.get("DORV_REDIS_URL", "redis://127.0.0.1:6379/0")

# The worker imports the task definitions when it starts; the web side
# imports the modules whose tasks it sends.
app = Celery("dorv", broker=_REDIS, backend=_REDIS, include=["dorv.tasks.definitions"])
app.conf.task_default_queue = "dorv"
