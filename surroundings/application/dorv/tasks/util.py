"""Helpers of the back end's tasks (stand-in)."""


def to_status_percent(update_status, done, total=100, message=""):
    """Reports `done` of `total` to `update_status` as a percentage of 100,
    remembers that percentage in `to_status_percent.total_percent` and returns
    it."""
    percent = 100 * done / total if total else 100
    to_status_percent.total_percent = percent
    update_status(100, percent, message)
    return percent


to_status_percent.total_percent = 0
