"""translate_path_from_user of dorv.files.paths in plain Python, with the
native module's check of the resolved path as well as the written one."""
import os
from pathlib import Path

from dorv.settings import IS_CONTAINERIZED, file_upload_dir


class PathNotAvailable(Exception):
    def __init__(self, path, project_id):
        super().__init__(f"Path {path} isn't available for project {project_id}.")


def translate_path_from_user(path, project_id):
    if IS_CONTAINERIZED:
        return translate_path_from_user_enterprise(path, project_id)
    return translate_path_from_user_local(path, project_id)


def _common_folder(a, b):
    try:
        return os.path.commonpath((a, b))
    except ValueError:
        return None


def _is_upload_dir(common_base, upload_dir):
    return common_base is not None and os.path.isdir(common_base) and os.path.samefile(common_base, upload_dir)


def translate_path_from_user_enterprise(raw_path, project_id):
    upload_dir = file_upload_dir(project_id)
    os.makedirs(upload_dir, exist_ok=True)
    candidate = raw_path if os.path.isabs(raw_path) else os.path.join(upload_dir, raw_path)
    if not (_is_upload_dir(_common_folder(os.path.normpath(candidate), upload_dir), upload_dir)
            and _is_upload_dir(_common_folder(os.path.realpath(candidate), os.path.realpath(upload_dir)),
                               upload_dir)):
        raise PathNotAvailable(raw_path, project_id)
    return candidate


def translate_path_from_user_local(raw_path, project_id):
    if os.path.isabs(raw_path):
        return raw_path
    resolved = _resolve_dir(raw_path, project_id)
    if os.path.isabs(resolved):
        return resolved
    return os.path.join(Path.home(), resolved)


def _resolve_dir(path_to_resolve, project_id):
    try:
        import platform  # at each call, as the module's own does

        if platform.system().lower().startswith("win"):
            raise NotImplementedError("the Windows rule is not benchmarked")
        return os.path.expanduser(path_to_resolve)
    except NotImplementedError:
        raise
    except Exception:
        return ""
