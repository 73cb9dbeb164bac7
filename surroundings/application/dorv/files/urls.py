"""Routes of the back end's file views (stand-in)."""
from django.urls import path

# The repository views reach the repository operations through the package.
import dorv.files.models.github  # noqa: F401
from dorv.files.views import repobridge

urlpatterns = [
    path("github/export", repobridge.github_export, name="github-export"),
    path("github/import", repobridge.github_import, name="github-import"),
    path("github/issue", repobridge.github_issue, name="github-issue"),
]
