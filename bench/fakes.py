"""Collaborators shared by both sides of a figure: cheap stand-ins that do
the same small thing for the native module and for its plain version, so
that only the module's own work is timed."""
from collections import deque


class Patch:
    """Sets names on modules for a figure and puts the old values back."""

    def __init__(self, modules, **names):
        self.modules = modules
        self.names = names
        self.saved = []

    def setup(self):
        for module in self.modules:
            for name, value in self.names.items():
                self.saved.append((module, name, getattr(module, name, Patch)))
                setattr(module, name, value)

    def teardown(self):
        for module, name, value in reversed(self.saved):
            if value is Patch:
                delattr(module, name)
            else:
                setattr(module, name, value)
        self.saved = []


class Recorder:
    """Any method call is kept (the last one only) and answers `answer`."""

    def __init__(self, answer=None):
        self.last = None
        self.answer = answer

    def __getattr__(self, name):
        def method(*args, **kwargs):
            self.last = (name, args, kwargs)
            return self.answer
        self.__dict__[name] = method
        return method


class DictCache:
    """The results store's cache: a replacing put, get and membership."""

    def __init__(self):
        self.data = {}

    def put(self, key, value):
        self.data[key] = value

    def get(self, key):
        return self.data.get(key)

    def __contains__(self, key):
        return key in self.data


def drive(fn, make_args):
    """run(n): fn over n argument rows, driven from C, so that the harness
    costs both sides alike and little. make_args(n) gives the argument
    columns; they are made once per n."""
    made = {}

    def run(n):
        columns = made.get(n)
        if columns is None:
            columns = made[n] = make_args(n)
        deque(map(fn, *columns), maxlen=0)

    return run
