"""Pipeline stages (stand-in)."""


class BasePipeline:
    """A stage of a data pipeline: calling it runs `call`."""

    def __init__(self, metadata=None):
        self.metadata = dict(metadata or {})

    def call(self, x):
        raise NotImplementedError

    def __call__(self, x):
        return self.call(x)
