"""The same LRU algorithm as quillorandex.caching.lrustore, in plain Python,
and an OrderedDict-based LRU: the yardsticks for the native cache."""
from collections import OrderedDict


class ListEntry:
    def __init__(self, key, value):
        self.key = key
        self.value = value
        self.prev = None
        self.next_ = None


class DoublyLinkedList:
    def __init__(self):
        self.head = None
        self.tail = None

    def push(self, key, value):
        new = ListEntry(key, value)
        new.next_ = self.head
        if self.head is not None:
            self.head.prev = new
        if self.tail is None:
            self.tail = new
        self.head = new
        return new

    def drop_tail(self):
        dropped = self.tail
        if self.tail.prev is not None:
            self.tail = dropped.prev
            self.tail.next_ = None
        return dropped

    def move_up(self, entry):
        prev, next_ = entry.prev, entry.next_
        if prev is not None:
            prev.next_ = next_
        if next_ is not None:
            next_.prev = prev
        if self.head is entry:
            self.head = next_
        if self.tail is entry:
            self.tail = prev
        return self.push(entry.key, entry.value)


class PlainLightweightCache:
    def __init__(self, max_size=None):
        self._map = {}
        self._list = DoublyLinkedList()
        self._max_size = max_size

    def put(self, key, value):
        self._insert_and_maybe_purge(key, value)

    def get(self, key):
        if key is None or key not in self._map:
            return None
        entry = self._map[key]
        value = entry.value
        self._map[key] = self._list.move_up(entry)
        return value

    def __contains__(self, key):
        return key is not None and key in self._map

    def _insert_and_maybe_purge(self, key, value):
        if key in self._map:
            self._map[key] = self._list.move_up(self._map[key])
        else:
            self._map[key] = self._list.push(key, value)
        if self._max_size is not None and len(self._map) > self._max_size:
            dropped = self._list.drop_tail()
            if dropped is not None:
                del self._map[dropped.key]

    @property
    def size(self):
        return len(self)

    def __len__(self):
        return len(self._map)


class OrderedDictCache:
    def __init__(self, max_size=None):
        self._data = OrderedDict()
        self._max_size = max_size

    def put(self, key, value):
        if key in self._data:
            self._data.move_to_end(key)
        else:
            self._data[key] = value
            if self._max_size is not None and len(self._data) > self._max_size:
                self._data.popitem(last=False)

    def get(self, key):
        if key is None or key not in self._data:
            return None
        self._data.move_to_end(key)
        return self._data[key]

    def __contains__(self, key):
        return key is not None and key in self._data
