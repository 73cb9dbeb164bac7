"""A small stand-in for django-http-exceptions, which this machine lacks.

`HTTPExceptions.<STATUS>` is an error class per HTTP status; raising
`HTTPExceptions.BAD_REQUEST.with_content(content)` from a view has
`middleware.ExceptionHandlerMiddleware` answer the request with that status
and the content as body. An installed django-http-exceptions is found before
this folder and wins.
"""
from http import HTTPStatus

from django.http import HttpResponse


class HTTPException(Exception):
    """An error that carries the HTTP answer to give for it."""

    status = None

    def __init__(self, response=None):
        if response is None:
            response = HttpResponse(status=self.status)
        super().__init__(response)
        self.response = response

    @classmethod
    def with_response(cls, response):
        return cls(response)

    @classmethod
    def with_content(cls, content):
        return cls(HttpResponse(content, status=cls.status))


class HTTPExceptions:
    """The error classes by status name."""

    BASE_EXCEPTION = HTTPException


for _name in ("BAD_REQUEST", "UNPROCESSABLE_ENTITY", "INTERNAL_SERVER_ERROR"):
    _status = HTTPStatus[_name]
    setattr(HTTPExceptions, _name, type(_name, (HTTPException,), {"status": _status.value, "__module__": __name__}))

__all__ = ["HTTPException", "HTTPExceptions"]
