"""The issues endpoint: the request's JSON members go to the issue client as
named arguments, and the client's answer text comes back with status 200."""
import base64
import json
import logging
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests
from djangotest import Server, backend_env, client_as, db, free_port, manage, users  # noqa: F401

import dorv.settings
from dorv.api.views import issues as issues_module
from dorv.api.views.issues import IssuesViewSet

ISSUES = "/api/issues/"


class FakeGitHub:
    """A local issue service: records each filed issue and answers with the
    status and body the test sets."""

    def __init__(self):
        self.received = []
        self.status, self.answer = 201, {"number": 7, "html_url": "https://example.invalid/7"}
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                fake.received.append((self.path, json.loads(self.rfile.read(length))))
                body = json.dumps(fake.answer).encode()
                self.send_response(fake.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/repos/dorv/dorv/issues" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def github(monkeypatch):
    fake = FakeGitHub()
    monkeypatch.setattr(dorv.settings, "GITHUB_ISSUES_URL", fake.url)
    yield fake
    fake.stop()


@pytest.fixture
def recorded(monkeypatch):
    """A stand-in client that records what it is made with and called with."""
    log = []

    class Answer:
        text = '{"ok": true}'

    class Recording:
        def __init__(self, *args, **kwargs):
            log.append(("made", args, kwargs))

        def createIssue(self, **kwargs):
            log.append(("createIssue", kwargs))
            return Answer()

    monkeypatch.setattr(issues_module, "GitHubService", Recording)
    return log


def test_view_set_shape():
    from rest_framework import viewsets

    assert IssuesViewSet.__bases__ == (viewsets.ViewSet,)
    assert "create" in vars(IssuesViewSet) and "queryset" not in vars(IssuesViewSet)


@pytest.mark.timeout(60)
def test_issue_is_filed_and_the_answer_relayed(client_as, github):
    answer = client_as("bob").post(ISSUES, {"title": "Crash", "body": "on start"}, format="json")
    assert answer.status_code == 200
    assert answer["Content-Type"] == "application/json"
    assert json.loads(answer.content) == github.answer
    assert github.received == [("/repos/dorv/dorv/issues", {"title": "Crash", "body": "on start"})]


@pytest.mark.timeout(60)
def test_refusal_of_the_service_is_relayed_with_200(client_as, github):
    github.status, github.answer = 422, {"message": "Validation Failed"}
    answer = client_as("bob").post(ISSUES, {"title": ""}, format="json")
    assert answer.status_code == 200 and json.loads(answer.content) == {"message": "Validation Failed"}


@pytest.fixture
def offline(monkeypatch):
    """No issue service configured, and any request that would leave the
    process fails the test."""
    monkeypatch.setattr(dorv.settings, "GITHUB_ISSUES_URL", "")
    sent = []

    def refuse(session, request, **kwargs):
        sent.append(request.url)
        raise AssertionError("request sent to " + request.url)

    monkeypatch.setattr(requests.Session, "send", refuse)
    yield
    assert sent == []


@pytest.mark.parametrize("payload, labels", [
    ({"title": "Crash", "body": "on start"}, []),
    ({"title": "Crash"}, []),
    ({"title": "Crash", "body": "", "labels": ["bug", 1]}, [{"name": "bug"}, {"name": "1"}]),
])
def test_without_a_service_the_issue_is_logged_and_answered_as_created(client_as, offline, caplog, payload, labels):
    with caplog.at_level(logging.WARNING, logger="dorv.api.services"):
        answer = client_as("bob").post(ISSUES, payload, format="json")
    assert (answer.status_code, answer["Content-Type"]) == (200, "application/json")
    issue = json.loads(answer.content)
    assert isinstance(issue["number"], int) and issue["number"] >= 1
    assert {k: issue[k] for k in ("state", "title", "body", "labels", "url", "html_url")} == {
        "state": "open", "title": "Crash", "body": payload.get("body", ""), "labels": labels,
        "url": None, "html_url": None,
    }
    [record] = caplog.records
    assert "DORV_GITHUB_ISSUES_URL" in record.getMessage()
    assert "#%d" % issue["number"] in record.getMessage() and '"title": "Crash"' in record.getMessage()


def test_without_a_service_the_client_answers_as_the_service_does(offline):
    from dorv.api.services import GitHubService

    first = GitHubService().createIssue("one")
    second = GitHubService().createIssue(title="two", body="b")
    assert (first.status_code, first.ok, first.headers["Content-Type"]) == (201, True, "application/json; charset=utf-8")
    assert first.json()["title"] == "one" and second.json()["title"] == "two"
    assert json.loads(second.text) == second.json()
    assert second.json()["number"] > first.json()["number"]


@pytest.mark.parametrize("payload", [{"title": "t", "body": "b"}, {}, {"title": "t", "labels": ["bug", 1], "n": None}])
def test_members_become_named_arguments(client_as, recorded, payload):
    answer = client_as("bob").post(ISSUES, json.dumps(payload), content_type="application/json")
    assert (answer.status_code, answer.content, answer["Content-Type"]) == (200, b'{"ok": true}', "application/json")
    assert recorded == [("made", (), {}), ("createIssue", payload)]


def test_null_body_fails_after_the_client_is_made(client_as, recorded):
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not NoneType"):
        client_as("bob").post(ISSUES, b"null", content_type="application/json")
    assert recorded == [("made", (), {})]


@pytest.mark.parametrize("body, error", [
    (b"{not json", json.JSONDecodeError),
    (b"", json.JSONDecodeError),
    (b'{"title": "\xff"}', UnicodeDecodeError),
])
def test_unreadable_body_fails_before_the_client_is_made(client_as, recorded, body, error):
    with pytest.raises(error):
        client_as("bob").post(ISSUES, body, content_type="application/json")
    assert recorded == []


def test_unknown_member_is_the_clients_type_error(client_as, github):
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        client_as("bob").post(ISSUES, {"title": "t", "colour": "red"}, format="json")
    assert github.received == []


@pytest.mark.timeout(120)
def test_over_http(tmp_path):
    fake = FakeGitHub()
    running = None
    try:
        env = backend_env(tmp_path, DORV_GITHUB_ISSUES_URL=fake.url, DORV_DEBUG="0")
        assert manage(env, "migrate", "--noinput").returncode == 0
        made = manage(env, "shell", "-c",
                      "from django.contrib.auth.models import User; User.objects.create_user('bob', password='pw')")
        assert made.returncode == 0, made.stderr
        running = Server(env)

        def post(body):
            request = urllib.request.Request(running.url + ISSUES, data=body, method="POST")
            request.add_header("Authorization", "Basic " + base64.b64encode(b"bob:pw").decode())
            request.add_header("Content-Type", "application/json")
            try:
                with urllib.request.urlopen(request, timeout=20) as answer:
                    return answer.status, answer.headers["Content-Type"], answer.read()
            except urllib.error.HTTPError as e:
                return e.code, e.headers["Content-Type"], e.read()

        status, kind, text = post(json.dumps({"title": "Crash", "body": "b"}).encode())
        assert (status, kind, json.loads(text)) == (200, "application/json", fake.answer)
        assert fake.received == [("/repos/dorv/dorv/issues", {"title": "Crash", "body": "b"})]
        assert post(b"null")[0] == 500
    finally:
        if running is not None:
            running.stop()
        fake.stop()


@pytest.mark.timeout(120)
def test_over_http_without_a_service_nothing_is_sent(tmp_path):
    env = backend_env(tmp_path, DORV_DEBUG="0")
    env.pop("DORV_GITHUB_ISSUES_URL", None)
    # Were anything sent, it would go to this closed port rather than out.
    env["HTTP_PROXY"] = env["HTTPS_PROXY"] = env["ALL_PROXY"] = "http://127.0.0.1:%d" % free_port()
    env.pop("NO_PROXY", None)
    env.pop("no_proxy", None)
    assert manage(env, "migrate", "--noinput").returncode == 0
    made = manage(env, "shell", "-c",
                  "from django.contrib.auth.models import User; User.objects.create_user('bob', password='pw')")
    assert made.returncode == 0, made.stderr
    running = Server(env)
    try:
        request = urllib.request.Request(running.url + ISSUES, data=b'{"title": "Crash"}', method="POST")
        request.add_header("Authorization", "Basic " + base64.b64encode(b"bob:pw").decode())
        request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=20) as answer:
            status, issue = answer.status, json.loads(answer.read())
        assert status == 200 and (issue["title"], issue["state"], issue["number"]) == ("Crash", "open", 1)
    finally:
        output = running.output()
        running.stop()
    assert "issue #1 kept in this log only" in output
