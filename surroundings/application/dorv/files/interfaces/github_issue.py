"""Client of the GitHub issue service (stand-in)."""


class CreateIssueAPI:
    """Files issues with the GitHub issue service; not reached in this build."""

    def __init__(self, token):
        self.token = token
