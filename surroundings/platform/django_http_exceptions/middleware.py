"""Answers an `HTTPException` raised by a view with the answer it carries."""
from django_http_exceptions import HTTPException


class ExceptionHandlerMiddleware:
    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        return self.get_response(request)

    def process_exception(self, request, exception):
        if isinstance(exception, HTTPException):
            return exception.response
        return None
