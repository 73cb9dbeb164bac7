"""Django settings of the back end (stand-in)."""
import os


def _flag(name, default="0"):
    return os.environ.get(name, default).strip().lower() in ("1", "true", "yes", "on")


BASE_DIR = os.environ.get("DORV_BASE_DIR", os.path.join(os.path.expanduser("~"), ".dorv"))
SECRET_KEY = os.environ.get("DORV_SECRET_KEY", "dorv-development-only")
DEBUG = _flag("DORV_DEBUG", "1")
ALLOWED_HOSTS = ["*"]

INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "django.contrib.auth",
    "rest_framework",
    "dorv.api",
]

MIDDLEWARE = [
    # Answers the HTTP errors that views raise (django-http-exceptions).
    "django_http_exceptions.middleware.ExceptionHandlerMiddleware",
]
ROOT_URLCONF = "dorv.urls"
USE_TZ = True
TIME_ZONE = "UTC"
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

# The embedded database by default; its folder is made when missing.
_DATABASE = os.environ.get("DORV_DATABASE", os.path.join(BASE_DIR, "db.sqlite3"))
if _DATABASE != ":memory:":
    os.makedirs(os.path.dirname(os.path.abspath(_DATABASE)), exist_ok=True)
DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": _DATABASE,
    }
}

# Callers authenticate with their Django user (HTTP basic authentication);
# every endpoint needs an authenticated caller.
REST_FRAMEWORK = {
    "DEFAULT_AUTHENTICATION_CLASSES": ["rest_framework.authentication.BasicAuthentication"],
    "DEFAULT_PERMISSION_CLASSES": ["rest_framework.permissions.IsAuthenticated"],
    "DEFAULT_RENDERER_CLASSES": ["rest_framework.renderers.JSONRenderer"],
}

CELERY_BROKER_URL = os.environ.get("DORV_REDIS_URL", "redis://127.0.0.1:6379/0")
CELERY_RESULT_BACKEND = CELERY_BROKER_URL

# Deployment mode: in the containerised deployment every project's files
# live in its upload directory under FILE_UPLOAD_ROOT; locally they live in
# the project's default_directory.
IS_CONTAINERIZED = _flag("IS_CONTAINERIZED")
FILE_UPLOAD_ROOT = os.environ.get("DORV_FILE_UPLOAD_ROOT", os.path.join(BASE_DIR, "uploads"))


def file_upload_dir(project_id):
    """The upload directory of a project in the containerised deployment."""
    return os.path.join(FILE_UPLOAD_ROOT, str(int(project_id)))


DEFAULT_PROJECT_NAME = os.environ.get("DORV_DEFAULT_PROJECT_NAME", "Default")
DEFAULT_PROJECT_DIR = os.environ.get(
    "DORV_DEFAULT_PROJECT_DIR", os.path.join(os.path.expanduser("~"), "Documents", "dorv", "Default")
)

# Project fields that this deployment does not let callers set (comma list).
READ_ONLY_ENTERPRISE_FIELDS = [
    f.strip() for f in os.environ.get("DORV_READ_ONLY_ENTERPRISE_FIELDS", "").split(",") if f.strip()
]

# The GitHub issue service that dorv.api.services.GitHubService files issues
# with, e.g. https://api.github.com/repos/<owner>/<repo>/issues. Empty: issues
# are only logged, so that nothing is filed in anyone's repository by default.
GITHUB_ISSUES_URL = os.environ.get("DORV_GITHUB_ISSUES_URL", "")
GITHUB_TOKEN = os.environ.get("DORV_GITHUB_TOKEN", "")
GITHUB_TIMEOUT = float(os.environ.get("DORV_GITHUB_TIMEOUT", "10"))
