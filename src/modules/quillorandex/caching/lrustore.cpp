// quillorandex.caching.lrustore: a bounded least-recently-used cache.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// A node of the recency list.
struct ListEntry : native_object {
    object key;
    object value;
    object prev;   // towards the head: the next more recently used entry
    object next_;  // towards the tail: the next less recently used entry
};

// The recency list: head is the most recently used entry, tail the least.
struct DoublyLinkedList : native_object {
    object head;
    object tail;
};

handle ListEntryType;
handle DoublyLinkedListType;
handle LightweightCacheType;

// The cache's own attributes, kept in __slots__ so that every call reads
// them at their fixed place.
slot_field map_field;
slot_field list_field;
slot_field max_size_field;

const char* const KEY_DOC = "a unique key. Typically the hash of a layer spec and its dependencies.";

ListEntry* entry_at(const object& obj) {
    if (obj.is_none() || !obj) return nullptr;
    return native_cast<ListEntry>(obj);
}

object new_entry(handle key, handle value) {
    object owner;
    ListEntry* entry = native_class<ListEntry>::allocate(ListEntryType, owner);
    entry->key = borrow(key);
    entry->value = borrow(value);
    entry->prev = none();
    entry->next_ = none();
    return owner;
}

DoublyLinkedList* as_list(handle obj) {
    if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(DoublyLinkedListType.ptr()))) {
        raise(PyExc_TypeError, "expected a DoublyLinkedList");
    }
    return native_cast<DoublyLinkedList>(obj);
}

ListEntry* as_entry(handle obj) {
    if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(ListEntryType.ptr()))) {
        raise(PyExc_TypeError, "expected a ListEntry");
    }
    return native_cast<ListEntry>(obj);
}

object push(DoublyLinkedList* list, handle key, handle value) {
    object created = new_entry(key, value);
    ListEntry* entry = native_cast<ListEntry>(created);
    entry->next_ = list->head ? list->head : none();
    if (ListEntry* head = entry_at(list->head)) head->prev = created;
    if (!list->tail || list->tail.is_none()) list->tail = created;
    list->head = created;
    return created;
}

object drop_tail(DoublyLinkedList* list) {
    object dropped = list->tail ? list->tail : none();
    ListEntry* tail = entry_at(dropped);
    if (tail == nullptr) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'prev'");
    if (!tail->prev.is_none()) {
        list->tail = tail->prev;
        entry_at(list->tail)->next_ = none();
    }
    return dropped;
}

object move_up(DoublyLinkedList* list, handle entry_obj) {
    ListEntry* entry = as_entry(entry_obj);
    object prev = entry->prev;
    object next = entry->next_;
    if (ListEntry* p = entry_at(prev)) p->next_ = next;
    if (ListEntry* n = entry_at(next)) n->prev = prev;
    if (list->head.is(entry_obj)) list->head = next;
    if (list->tail.is(entry_obj)) list->tail = prev;
    return push(list, entry->key, entry->value);
}

// The instance attributes the cache keeps, read where Python code reads them.
handle checked_cache(handle self) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(LightweightCacheType.ptr()))) {
        raise(PyExc_TypeError, "expected a LightweightCache");
    }
    return self;
}

object map_of(handle self) {
    object map = borrow(map_field.get(checked_cache(self)));
    if (!PyDict_Check(map.ptr())) raise(PyExc_TypeError, "_map must be a dict");
    return map;
}
object list_of(handle self) { return borrow(list_field.get(checked_cache(self))); }

// len(map) > max_size, for a max_size that is not None
bool over_limit(Py_ssize_t count, handle max_size) {
    if (PyLong_CheckExact(max_size.ptr())) {
        int overflow = 0;
        const long long limit = PyLong_AsLongLongAndOverflow(max_size.ptr(), &overflow);
        if (overflow == 0 && !(limit == -1 && PyErr_Occurred())) return count > limit;
        PyErr_Clear();
    }
    const int answer = PyObject_RichCompareBool(int_(count).ptr(), max_size.ptr(), Py_GT);
    if (answer < 0) throw error();
    return answer == 1;
}

void insert_and_maybe_purge(handle self, handle key, handle value) {
    dict map = py::reinterpret_borrow<dict>(map_of(self));
    DoublyLinkedList* list = as_list(list_of(self));
    PyObject* held = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (held == nullptr && PyErr_Occurred()) throw error();
    object node = held != nullptr ? move_up(list, held) : push(list, key, value);
    if (PyDict_SetItem(map.ptr(), key.ptr(), node.ptr()) < 0) throw error();
    handle max_size = max_size_field.get(self);
    if (!max_size.is_none() && over_limit(PyDict_GET_SIZE(map.ptr()), max_size)) {
        object dropped = drop_tail(list);
        if (!dropped.is_none()) {
            if (PyDict_DelItem(map.ptr(), native_cast<ListEntry>(dropped)->key.ptr()) < 0) throw error();
        }
    }
}

}  // namespace

QX_MODULE(lrustore) {
    object logging = m.import_module("logging");
    object BaseCache = m.from_import("quillorandex.caching.base", "BaseCache");
    m.set("logger", logging.attr("getLogger")(m.name()));

    ListEntryType = keep_alive(native_class<ListEntry>(m, "ListEntry")
        .field("key", &ListEntry::key)
        .field("value", &ListEntry::value)
        .field("prev", &ListEntry::prev)
        .field("next_", &ListEntry::next_)
        .def("__init__", {"self", "key", "value"}, [](handle self, handle key, handle value) {
            ListEntry* entry = as_entry(self);
            entry->key = borrow(key);
            entry->value = borrow(value);
            entry->prev = none();
            entry->next_ = none();
        })
        // Pickled and copied as a plain instance would be: made from its key
        // and value, then given its links.
        .def("__reduce__", {"self"}, [](handle self) {
            ListEntry* entry = as_entry(self);
            dict links;
            links["prev"_n] = entry->prev;
            links["next_"_n] = entry->next_;
            return py::make_tuple(borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                                  py::make_tuple(entry->key, entry->value), py::make_tuple(none(), links));
        })
        .create(m));

    DoublyLinkedListType = keep_alive(native_class<DoublyLinkedList>(m, "DoublyLinkedList")
        .field("head", &DoublyLinkedList::head)
        .field("tail", &DoublyLinkedList::tail)
        .def("__init__", {"self"}, [](handle self) {
            DoublyLinkedList* list = as_list(self);
            list->head = none();
            list->tail = none();
        })
        .def("push", {"self", "key", "value"}, [](handle self, handle key, handle value) {
            return push(as_list(self), key, value);
        })
        .def("drop_tail", {"self"}, [](handle self) { return drop_tail(as_list(self)); })
        .def("move_up", {"self", "entry"}, [](handle self, handle entry) { return move_up(as_list(self), entry); })
        .def("__reduce__", {"self"}, [](handle self) {
            DoublyLinkedList* list = as_list(self);
            dict ends;
            ends["head"_n] = list->head;
            ends["tail"_n] = list->tail;
            return py::make_tuple(borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), py::make_tuple(),
                                  py::make_tuple(none(), ends));
        })
        .create(m));

    const std::string put_doc = std::string("Inserts a key/value pair into the cache\n\nArgs:\n    key: ") + KEY_DOC +
                                "\n    value: the value associated with the key.\n";
    const std::string get_doc = std::string("Tries to retrieve the value of key from the cache\n\nArgs:\n    key: ") +
                                KEY_DOC + "\n\nReturns:\n    A value if key is present. Otherwise, returns None\n";

    LightweightCacheType = keep_alive(class_builder(m, "LightweightCache", {BaseCache}, "Uses LRU for pruning")
        .member("__slots__", py::make_tuple("_map", "_list", "_max_size"))
        .def("__init__", {"self", arg("max_size") = none()}, [](handle self, handle max_size) {
            // Below one entry the eviction would drop a key it no longer holds.
            if (!is_none(max_size) && PyObject_RichCompareBool(max_size.ptr(), int_(1).ptr(), Py_LT) == 1) {
                raise(PyExc_ValueError, "max_size must be None or at least 1, not " + repr_of(max_size));
            }
            if (PyErr_Occurred()) throw error();
            self.attr("_map"_n) = dict();
            self.attr("_list"_n) = call(DoublyLinkedListType);
            self.attr("_max_size"_n) = max_size;
        })
        .def("put", {"self", "key", "value"}, [](handle self, handle key, handle value) {
            // put is _insert_and_maybe_purge; a derived class may redefine that.
            if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(LightweightCacheType.ptr())) {
                insert_and_maybe_purge(self, key, value);
            } else {
                call_method(self, "_insert_and_maybe_purge"_n, key, value);
            }
        }, put_doc.c_str())
        .def("get", {"self", "key"}, [](handle self, handle key) -> object {
            if (is_none(key)) return none();
            dict map = py::reinterpret_borrow<dict>(map_of(self));
            PyObject* held = PyDict_GetItemWithError(map.ptr(), key.ptr());
            if (held == nullptr) {
                if (PyErr_Occurred()) throw error();
                return none();
            }
            object entry = borrow(held);
            object value = as_entry(entry)->value;
            object node = move_up(as_list(list_of(self)), entry);
            if (PyDict_SetItem(map.ptr(), key.ptr(), node.ptr()) < 0) throw error();
            return value;
        }, get_doc.c_str())
        .def("__contains__", {"self", "key"}, [](handle self, handle key) {
            if (is_none(key)) return false;
            return contains(map_of(self), key);
        })
        .def("_insert_and_maybe_purge", {"self", "key", "value"}, [](handle self, handle key, handle value) {
            insert_and_maybe_purge(self, key, value);
        })
        .property("size", [](handle self) { return int_(py::len(self)); })
        .def("__len__", {"self"}, [](handle self) { return int_(py::len(map_of(self))); })
        .create_in_module());
    map_field = slot_field(LightweightCacheType, "_map");
    list_field = slot_field(LightweightCacheType, "_list");
    max_size_field = slot_field(LightweightCacheType, "_max_size");
}
