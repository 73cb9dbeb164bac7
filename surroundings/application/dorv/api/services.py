"""Outside services of the back end (stand-in): the GitHub issue client."""
import requests

from dorv import settings


class GitHubService:
    def __init__(self):
        self.url = settings.GITHUB_ISSUES_URL
        self.token = settings.GITHUB_TOKEN
        self.timeout = settings.GITHUB_TIMEOUT

    def createIssue(self, title, body="", labels=None):
        """Files an issue; answers the service's response (its text is JSON)."""
        payload = {"title": title, "body": body}
        if labels is not None:
            payload["labels"] = list(labels)
        headers = {"Accept": "application/vnd.github+json"}
        if self.token:
            headers["Authorization"] = "token " + self.token
        return requests.post(self.url, json=payload, headers=headers, timeout=self.timeout)
