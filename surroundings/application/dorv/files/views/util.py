"""Request helpers of the back end's file views (stand-in)."""
from collections.abc import Mapping

from rest_framework.exceptions import NotFound, ParseError, PermissionDenied, ValidationError

from dorv import settings


def protect_read_only_enterprise_field(request, field):
    """Refuses a request that sets `field` when this deployment keeps it read-only."""
    data = request.data
    if field in settings.READ_ONLY_ENTERPRISE_FIELDS and hasattr(data, "keys") and field in data:
        raise PermissionDenied("The field '%s' cannot be set in this deployment." % field)


def get_required_param(request, name):
    """The query parameter `name`; a 400 answer when it is missing."""
    value = request.query_params.get(name)
    if value is None:
        raise ValidationError({name: "This query parameter is required."})
    return value


def get_path_param(request):
    """The folder a file view works on: the query parameter "path"."""
    return get_required_param(request, "path")


def request_as_dict(request):
    """The request body as a mapping."""
    data = request.data
    if hasattr(data, "dict"):  # form data
        return data.dict()
    if not isinstance(data, Mapping):
        raise ParseError("The request body must be an object.")
    return dict(data)


def get_required_body_param(name, as_dict):
    """The body member `name`; a 400 answer when it is missing."""
    if name not in as_dict:
        raise ValidationError({name: "This field is required."})
    return as_dict[name]


def get_project_from_request(request):
    """The project named by "project_id" (query parameter, else body member)
    that the caller may use; 404 for any other."""
    from dorv.api.models import Project

    project_id = request.query_params.get("project_id")
    if project_id is None:
        project_id = request_as_dict(request).get("project_id")
    if project_id in (None, ""):
        raise ValidationError({"project_id": "This parameter is required."})
    try:
        project = Project.available_objects.get(pk=project_id)
    except (Project.DoesNotExist, ValueError, TypeError):
        raise NotFound("No such project.")
    if not project.is_user_authorized(request.user):
        raise NotFound("No such project.")
    return project
