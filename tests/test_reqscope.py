import collections.abc
import types

import flask
import pytest
from werkzeug.exceptions import BadRequest

from quillorandex.reqscope import CallContext

app = flask.Flask(__name__)

CLAIMS = {"email": "ann@example.org", "sub": "user-1"}


def context_for(environ=None, **request_kwargs):
    base = {"auth_token": CLAIMS, "auth_token_raw": "raw.token"} if environ is None else environ
    with app.test_request_context("/", method="POST", environ_base=base, **request_kwargs):
        return CallContext.from_flask_request(flask.request)


def test_context_is_a_dict_type_of_its_own():
    assert CallContext.__bases__ == (dict,)
    assert CallContext.__doc__ is None
    assert isinstance(CallContext.__dict__["from_flask_request"], classmethod)
    assert isinstance(CallContext.__dict__["user_unique_id"], property)


def test_context_from_a_flask_request_in_key_order():
    context = context_for(json={"project_id": 7})
    assert list(context.items()) == [
        ("auth_token", CLAIMS),
        ("auth_token_raw", "raw.token"),
        ("user_email", "ann@example.org"),
        ("user_id", "user-1"),
        ("project_id", 7),
    ]
    assert context["auth_token"] is not None and type(context) is CallContext


@pytest.mark.parametrize(
    "body, expected",
    [
        ({"project_id": 7, "projectId": 9}, {"project_id": 9}),
        ({"projectId": 9, "project_id": 7}, {"project_id": 9}),
        ({"project_id": 7}, {"project_id": 7}),
        ({"projectId": None}, {"project_id": None}),
        ({"project_id": ""}, {"project_id": ""}),
        ({}, {}),
        ([1, 2], {}),
    ],
)
def test_project_from_the_json_body(body, expected):
    context = context_for(json=body)
    assert {k: v for k, v in context.items() if k == "project_id"} == expected


def test_request_without_a_json_body_names_no_project():
    assert "project_id" not in context_for(data="a=1", content_type="application/x-www-form-urlencoded")
    assert "project_id" not in context_for()


def test_body_that_claims_json_but_is_not_stays_an_error():
    with pytest.raises(BadRequest):
        context_for(data="{not json", content_type="application/json")


@pytest.mark.parametrize(
    "environ, expected",
    [
        ({}, (None, None, None, None)),
        ({"auth_token_raw": "r"}, (None, "r", None, None)),
        ({"auth_token": {}}, ({}, None, None, None)),
        ({"auth_token": {"sub": "u"}}, ({"sub": "u"}, None, None, "u")),
    ],
)
def test_claims_missing_or_partial(environ, expected):
    context = context_for(environ)
    assert (context["auth_token"], context["auth_token_raw"], context["user_email"], context["user_id"]) == expected


class StandInRequest:
    """Only the two things the context may rely on."""

    def __init__(self, environ, body):
        self.environ, self._body = environ, body

    def get_json(self):
        return self._body


class Body(collections.abc.Mapping):
    """A mapping body that is not a dict, as a request stand-in may give."""

    def __init__(self, **entries):
        self._entries = entries

    def __getitem__(self, key):
        return self._entries[key]

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)


@pytest.mark.parametrize(
    "body, expected",
    [
        (Body(project_id=7, projectId=9), {"project_id": 9}),
        (types.MappingProxyType({"project_id": 7}), {"project_id": 7}),
        (Body(), {}),
        ("project_id", {}),
    ],
    ids=["mapping", "proxy", "empty-mapping", "text"],
)
def test_any_mapping_body_is_read_as_a_dict_is(body, expected):
    context = CallContext.from_flask_request(StandInRequest({}, body))
    assert {k: v for k, v in context.items() if k == "project_id"} == expected


def test_minimal_request_object_and_derived_class():
    class Derived(CallContext):
        pass

    context = Derived.from_flask_request(StandInRequest({"auth_token": CLAIMS}, {"projectId": 3}))
    assert type(context) is Derived
    assert context["project_id"] == 3 and context["auth_token_raw"] is None
    pushed = context.push(extra=1)
    assert type(pushed) is CallContext


def test_request_errors_pass_through():
    class Broken(StandInRequest):
        def get_json(self):
            raise ValueError("bad body")

    with pytest.raises(ValueError, match="bad body"):
        CallContext.from_flask_request(Broken({}, None))


def test_push_copies_and_adds_in_order():
    context = CallContext(a=0, b=1)
    pushed = context.push(c=2, a=5)
    assert list(pushed.items()) == [("a", 5), ("b", 1), ("c", 2)]
    assert list(context.items()) == [("a", 0), ("b", 1)]
    assert context.push() == context and context.push() is not context
    shared = {"x": 1}
    assert CallContext(claims=shared).push()["claims"] is shared
    with pytest.raises(TypeError):
        context.push({"a": 1})


@pytest.mark.parametrize(
    "entries, expected",
    [
        ({"user_email": "e@x", "user_id": "u"}, "e@x"),
        ({"user_email": "", "user_id": "u"}, "u"),
        ({"user_email": None, "user_id": "u"}, "u"),
        ({}, None),
    ],
)
def test_user_unique_id(entries, expected):
    assert CallContext(entries).user_unique_id == expected


def test_an_interrupt_while_reading_a_non_json_body_is_not_taken_for_no_body():
    class Interrupted(StandInRequest):
        is_json = False

        def get_json(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        CallContext.from_flask_request(Interrupted({}, None))
