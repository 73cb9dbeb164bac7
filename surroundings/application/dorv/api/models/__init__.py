"""The back end's records."""
from django.db import models

from .project import Project  # noqa: F401


class FileLink(models.Model):
    """A file that a record points at."""

    file_link_id = models.AutoField(primary_key=True)
    path = models.CharField(max_length=1000)
    created = models.DateTimeField(auto_now_add=True)

    def __str__(self):
        return "%s (%s)" % (self.path, self.file_link_id)


from .notebook import Notebook  # noqa: E402,F401
