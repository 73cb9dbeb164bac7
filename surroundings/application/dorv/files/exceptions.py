"""Errors of the back end's file services (stand-in)."""


class UserError(Exception):
    """An error the user can mend; `message` is the text to show them."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message
