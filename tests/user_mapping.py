"""A mapping of the user's own: a read-only Mapping, not a dict, whose own
text form would show everything it holds."""
from collections.abc import Mapping


class UserMapping(Mapping):
    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __repr__(self):
        return "UserMapping(%r)" % (self._data,)
