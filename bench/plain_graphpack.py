"""Model archives of quillorandex.resources.graphpack in plain Python, with
the native module's atomic write: an archive at a new path or over a regular
file is written beside its place and moved over it once complete; any other
file (a device, a FIFO, a folder) is written as ZipFile writes it."""
import json
import logging
import os
import stat
import zipfile

logger = logging.getLogger("bench.plain_graphpack")


def write_members(archive, model_json, extra_paths):
    archive.writestr("model.json", model_json)
    for included_path, arc_name in extra_paths.items():
        if arc_name is None:
            arc_name = os.path.basename(included_path)
        archive.write(included_path, arc_name)


class ModelArchivesAccess:
    def read(self, location):
        path = location.replace("\\", "/")
        with zipfile.ZipFile(path) as archive:
            content = json.loads(archive.read("model.json").decode("utf-8"))
        logger.info(f"Successfully read model from '{path}'")
        return (content["datasetSettings"], content["graphSettings"], content["trainingSettings"],
                content["frontendSettings"])

    def write(self, archive_path, dataset_settings=None, graph_spec=None, training_settings=None,
              frontend_settings=None, extra_paths=None):
        path = archive_path.replace("\\", "/")
        extra_paths = extra_paths or {}
        content = {"datasetSettings": dataset_settings, "graphSettings": graph_spec,
                   "trainingSettings": training_settings, "frontendSettings": frontend_settings}
        model_json = json.dumps(content, indent=4).encode("utf-8")
        target = os.path.realpath(path) if os.path.islink(path) else path
        try:
            beside = stat.S_ISREG(os.stat(target).st_mode)
        except OSError:
            beside = True
        if not beside:
            with zipfile.ZipFile(path, "w") as archive:
                write_members(archive, model_json, extra_paths)
            logger.info(f"Successfully wrote model to '{path}'")
            return path
        if os.path.exists(target) and not os.path.isdir(target) and not os.access(target, os.W_OK,
                                                                                    effective_ids=True):
            raise PermissionError(13, os.strerror(13), path)
        temporary = os.path.join(os.path.dirname(target),
                                 ".%s.%s.tmp" % (os.path.basename(target)[:40], os.urandom(6).hex()))
        try:
            with open(temporary, "xb", buffering=1 << 20) as out:
                with zipfile.ZipFile(out, "w") as archive:
                    write_members(archive, model_json, extra_paths)
            try:
                os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))
            except OSError:
                pass
            os.replace(temporary, target)
        except BaseException as e:
            try:
                os.remove(temporary)
            except OSError:
                pass
            if isinstance(e, OSError) and e.filename in (temporary, target):
                e.filename = path  # named as opening the archive itself names it
                del e.filename2
            raise
        logger.info(f"Successfully wrote model to '{path}'")
        return path
