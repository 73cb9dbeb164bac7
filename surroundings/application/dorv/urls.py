"""URL router of the back end (stand-in)."""
from django.urls import include, path
from rest_framework.routers import DefaultRouter

from dorv.api.views.issues import IssuesViewSet
from dorv.api.views.projects import ProjectViewSet

router = DefaultRouter()
# Views take no format suffix (".json"): answers are JSON.
router.include_format_suffixes = False
router.register("projects", ProjectViewSet)
router.register("issues", IssuesViewSet, basename="issues")

urlpatterns = [
    path("api/", include(router.urls)),
    path("api/files/", include("dorv.files.urls")),
]
