"""Request helpers of the back end's file views (stand-in)."""
from rest_framework.exceptions import PermissionDenied

from dorv import settings


def protect_read_only_enterprise_field(request, field):
    """Refuses a request that sets `field` when this deployment keeps it read-only."""
    data = request.data
    if field in settings.READ_ONLY_ENTERPRISE_FIELDS and hasattr(data, "keys") and field in data:
        raise PermissionDenied("The field '%s' cannot be set in this deployment." % field)
