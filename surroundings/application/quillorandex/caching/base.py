"""The engine's cache interface (stand-in)."""


class BaseCache:
    def put(self, key, value):
        raise NotImplementedError

    def get(self, key):
        raise NotImplementedError

    def __contains__(self, key):
        raise NotImplementedError

    def __len__(self):
        raise NotImplementedError


class DictCache(BaseCache):
    """A plain replacing cache."""

    def __init__(self):
        self._values = {}

    def put(self, key, value):
        self._values[key] = value

    def get(self, key):
        return self._values.get(key)

    def __contains__(self, key):
        return key in self._values

    def __len__(self):
        return len(self._values)
