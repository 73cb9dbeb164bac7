"""Engine utilities (stand-in): build variables, error reporting, the
engine's user-facing error and GPU memory growth."""
import json
import logging
import os
import traceback

logger = logging.getLogger(__name__)

# The build writes its variables into this file; QX_APP_VARIABLES names another.
_DEFAULT_VARIABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app_variables.json")


def get_app_variables():
    path = os.environ.get("QX_APP_VARIABLES", _DEFAULT_VARIABLES)
    with open(path, encoding="utf-8") as f:
        return json.load(f)


_sentry_enabled = False
# Reports "sent" to the error-reporting service, kept for whoever wants to look.
sent_reports = []


def setup_sentry():
    global _sentry_enabled
    _sentry_enabled = True
    logger.debug("Error reporting set up (local log only)")


def send_ex_to_sentry(e, reqscope):
    sent_reports.append((e, reqscope))
    logger.error("Reported error %r with context %r", e, dict(reqscope) if reqscope is not None else None)


class KernelError(Exception):
    def __init__(self, message, details=None):
        super().__init__(message)
        self.message = message
        self.details = details

    @classmethod
    def from_exception(cls, e, message=None):
        details = "".join(traceback.format_exception(type(e), e, e.__traceback__))
        return cls(message if message is not None else str(e), details=details)

    def to_dict(self):
        return {"error": self.message, "details": self.details}


class _GpuState:
    growth_enabled = False


def allow_memory_growth_on_gpus():
    if _GpuState.growth_enabled:
        raise RuntimeError("Physical devices cannot be modified after being initialized")
    _GpuState.growth_enabled = True
