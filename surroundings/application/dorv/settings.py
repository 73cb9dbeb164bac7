"""Django settings of the back end (stand-in)."""
import os

BASE_DIR = os.environ.get("DORV_BASE_DIR", os.path.join(os.path.expanduser("~"), ".dorv"))
SECRET_KEY = os.environ.get("DORV_SECRET_KEY", "dorv-development-only")
DEBUG = True
ALLOWED_HOSTS = ["*"]

INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "django.contrib.auth",
    "rest_framework",
    "dorv.api",
]

MIDDLEWARE = []
ROOT_URLCONF = "dorv.urls"
USE_TZ = True
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": os.environ.get("DORV_DATABASE", os.path.join(BASE_DIR, "db.sqlite3")),
    }
}

CELERY_BROKER_URL = os.environ.get("DORV_REDIS_URL", "redis://127.0.0.1:6379/0")
CELERY_RESULT_BACKEND = CELERY_BROKER_URL
