"""Task definitions of the back end (stand-in)."""
import os
import shutil

from dorv import settings
from dorv.celery import app


@app.task(name="dorv.api.tasks.delete_path_async")
def delete_path_async(project_id, path):
    """Removes a removed project's upload directory. Only folders under the
    upload root are removed; anything else is refused."""
    root = os.path.realpath(settings.FILE_UPLOAD_ROOT)
    target = os.path.realpath(path)
    if os.path.commonpath([root, target]) != root or target == root:
        raise ValueError("refusing to remove %r: not a project upload directory" % (path,))
    shutil.rmtree(target, ignore_errors=True)
    return project_id
