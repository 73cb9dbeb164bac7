"""Outside services of the back end (stand-in): the GitHub issue client."""
import io
import itertools
import json
import logging
import threading

import requests

from dorv import settings

log = logging.getLogger(__name__)

# Numbers of the issues kept in the log when no issue service is configured.
_logged_numbers = itertools.count(1)
_logged_numbers_lock = threading.Lock()


class GitHubService:
    def __init__(self):
        self.url = settings.GITHUB_ISSUES_URL
        self.token = settings.GITHUB_TOKEN
        self.timeout = settings.GITHUB_TIMEOUT

    def createIssue(self, title, body="", labels=None):
        """Files an issue; answers the service's response (its text is JSON).

        With no service configured nothing leaves the machine: the issue goes
        to the log and the answer is the one the service gives for a new
        issue, so callers work the same offline."""
        payload = {"title": title, "body": body}
        if labels is not None:
            payload["labels"] = list(labels)
        if not self.url:
            return self._logged(payload)
        headers = {"Accept": "application/vnd.github+json"}
        if self.token:
            headers["Authorization"] = "token " + self.token
        return requests.post(self.url, json=payload, headers=headers, timeout=self.timeout)

    def _logged(self, payload):
        with _logged_numbers_lock:
            number = next(_logged_numbers)
        log.warning(
            "No issue service configured (DORV_GITHUB_ISSUES_URL is empty); issue #%d kept in this log only: %s",
            number, json.dumps(payload),
        )
        issue = {
            "number": number,
            "state": "open",
            "title": payload["title"],
            "body": payload["body"],
            "labels": [{"name": str(label)} for label in payload.get("labels", [])],
            # The issue lives nowhere but in the log.
            "url": None,
            "html_url": None,
        }
        answer = requests.Response()
        answer.status_code = 201
        answer.reason = "Created"
        answer.headers["Content-Type"] = "application/json; charset=utf-8"
        answer.encoding = "utf-8"
        answer.raw = io.BytesIO(json.dumps(issue).encode("utf-8"))
        return answer
