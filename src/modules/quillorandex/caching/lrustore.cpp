// quillorandex.caching.lrustore: a bounded least-recently-used cache.
//
// The list's nodes and the list are native records, so that the cache
// relinks them without attribute lookups. Every link is still read as
// Python code may have left it: a value that is not a node of the type as
// built (a number, a duck-typed node, an instance of a derived class) gets
// the attribute operation of the plain algorithm through the interpreter,
// with the host's own errors. On a hit and on an eviction the cache moves an
// existing node where the plain algorithm makes a fresh one, but only where
// no one could tell the two apart.
//
// The raw C-API calls below are the cache's hot path, measured by the
// LightweightCache mixed workload of bench/bench_engine.py against a bare
// dict loop and the plain-Python algorithm (bench/plain_lrustore.py).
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

using Entries = native_class<ListEntry>;
using Lists = native_class<DoublyLinkedList>;

handle ListEntryType;
handle DoublyLinkedListType;
handle LightweightCacheType;

// The cache's own attributes, kept in __slots__ so that every call reads
// them at their fixed place.
slot_field map_field;
slot_field list_field;
slot_field max_size_field;

const char* const KEY_DOC = "a unique key. Typically the hash of a layer spec and its dependencies.";

// node.<field> and list.<field>, read and written as Python code would.
object get(handle entry, object ListEntry::*field) { return Entries::get(entry, field); }
void set(handle entry, object ListEntry::*field, handle value) { Entries::set(entry, field, value); }
object get(handle list, object DoublyLinkedList::*field) { return Lists::get(list, field); }
void set(handle list, object DoublyLinkedList::*field, handle value) { Lists::set(list, field, value); }

// Whether `ListEntry(key, value)` makes a node of the type as built: the
// module's `ListEntry` is still that type, and its class unchanged.
bool entries_as_built() { return Entries::as_built() && global("ListEntry"_n).is(ListEntryType); }

// ListEntry(key, value)
object new_entry(handle key, handle value) {
    if (!entries_as_built()) return call(global("ListEntry"_n), key, value);
    object owner;
    ListEntry* entry = Entries::allocate(owner);
    entry->key = borrow(key);
    entry->value = borrow(value);
    entry->prev = none();
    entry->next_ = none();
    return owner;
}

// The node behind a link when native code may relink it itself, or when
// the link is None: false for anything else.
[[gnu::always_inline]] inline bool node_or_none(const object& link, ListEntry*& found) {
    found = nullptr;
    if (!link) return false;
    if (is_none(link)) return true;
    found = Entries::direct(link);
    return found != nullptr;
}

// field = value, releasing the old value last
void assign(object& field, PyObject* value) {
    PyObject* old = reference_in(field);
    reference_in(field) = Py_NewRef(value);
    Py_XDECREF(old);
}

object push(handle list_obj, handle key, handle value) {
    // The cache's hot path (the LightweightCache mixed workload): a list as
    // built whose head is None or a node.
    DoublyLinkedList* list = Lists::direct(list_obj);
    ListEntry* head = nullptr;
    if (list != nullptr && entries_as_built() && node_or_none(list->head, head) && list->tail) {
        object created;
        ListEntry* entry = Entries::allocate(created);
        reference_in(entry->key) = Py_NewRef(key.ptr());
        reference_in(entry->value) = Py_NewRef(value.ptr());
        reference_in(entry->prev) = Py_NewRef(Py_None);
        reference_in(entry->next_) = Py_NewRef(list->head.ptr());
        if (head != nullptr) assign(head->prev, created.ptr());
        if (is_none(list->tail)) assign(list->tail, created.ptr());
        assign(list->head, created.ptr());
        return created;
    }
    object created = new_entry(key, value);
    object old_head = get(list_obj, &DoublyLinkedList::head);
    set(created, &ListEntry::next_, old_head);
    if (!is_none(old_head)) set(old_head, &ListEntry::prev, created);
    if (is_none(get(list_obj, &DoublyLinkedList::tail))) set(list_obj, &DoublyLinkedList::tail, created);
    set(list_obj, &DoublyLinkedList::head, created);
    return created;
}

object drop_tail(handle list_obj) {
    DoublyLinkedList* list = Lists::direct(list_obj);
    ListEntry* tail = list != nullptr && list->tail ? Entries::direct(list->tail) : nullptr;
    ListEntry* prev = nullptr;
    if (tail != nullptr && node_or_none(tail->prev, prev)) {
        object dropped = list->tail;
        if (prev != nullptr) {
            object kept = tail->prev;
            list->tail = kept;
            prev->next_ = none();
        }
        return dropped;
    }
    object dropped = get(list_obj, &DoublyLinkedList::tail);
    object before = get(dropped, &ListEntry::prev);
    if (!is_none(before)) {
        set(list_obj, &DoublyLinkedList::tail, before);
        set(before, &ListEntry::next_, none());
    }
    return dropped;
}

object move_up(handle list, handle entry) {
    object prev = get(entry, &ListEntry::prev);
    object next = get(entry, &ListEntry::next_);
    if (!is_none(prev)) set(prev, &ListEntry::next_, next);
    if (!is_none(next)) set(next, &ListEntry::prev, prev);
    if (get(list, &DoublyLinkedList::head).is(entry)) set(list, &DoublyLinkedList::head, next);
    if (get(list, &DoublyLinkedList::tail).is(entry)) set(list, &DoublyLinkedList::tail, prev);
    return push(list, get(entry, &ListEntry::key), get(entry, &ListEntry::value));
}

// The cache calls its list's methods as Python code would: here for a list
// as built, through the interpreter for anything else in `_list`.
object list_push(handle list, handle key, handle value) {
    if (Lists::direct_methods(list) != nullptr) return push(list, key, value);
    return call_method(list, "push"_n, key, value);
}
object list_drop_tail(handle list) {
    if (Lists::direct_methods(list) != nullptr) return drop_tail(list);
    return call_method(list, "drop_tail"_n);
}
object list_move_up(handle list, handle entry) {
    if (Lists::direct_methods(list) != nullptr) return move_up(list, entry);
    return call_method(list, "move_up"_n, entry);
}

// _map[key] = _list.move_up(entry), done by moving the entry itself to the
// head. That is the same to every observer when nothing but the map, its two
// neighbours' links and the caller refers to the entry (no weak reference,
// no attributes of its own), and the list around it is as the algorithm
// leaves it: then the fresh node the plain algorithm makes could not be told
// from this one, and no write below releases the last reference to
// anything, so no Python code runs in between. Saves a node and a second
// lookup on every hit. False, with nothing changed, otherwise.
bool moved_in_place(handle list_obj, handle entry_obj) {
    DoublyLinkedList* list = Lists::direct_methods(list_obj);
    ListEntry* entry = Entries::direct(entry_obj);
    if (list == nullptr || entry == nullptr || !entries_as_built() || Entries::has_extras(entry) || Py_REFCNT(entry_obj.ptr()) != 4) {
        return false;
    }
    ListEntry* prev = nullptr;
    ListEntry* next = nullptr;
    if (!node_or_none(entry->prev, prev) || !node_or_none(entry->next_, next) || prev == entry || next == entry) {
        return false;
    }
    const bool at_head = list->head.is(entry_obj);
    const bool at_tail = list->tail.is(entry_obj);
    if (at_head != (prev == nullptr) || at_tail != (next == nullptr)) return false;
    if ((prev != nullptr && !prev->next_.is(entry_obj)) || (next != nullptr && !next->prev.is(entry_obj))) return false;
    if (at_head) return true;  // moving the head up changes nothing
    ListEntry* head = nullptr;
    if (!node_or_none(list->head, head) || head == nullptr || head == entry || !head->prev || !is_none(head->prev)) {
        return false;
    }
    // The same links as unlinking it and pushing a fresh node would leave,
    // reached by exchanging references between the six links involved: no
    // count changes.
    std::swap(reference_in(prev->next_), reference_in(entry->next_));
    std::swap(reference_in(next != nullptr ? next->prev : list->tail), reference_in(entry->prev));
    std::swap(reference_in(entry->prev), reference_in(head->prev));
    std::swap(reference_in(entry->next_), reference_in(list->head));
    return true;
}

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

// map[key] = value
void set_item(handle map, handle key, handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw error();
}

// map[key] when key in map, else an empty object: one lookup for a dict
// (with the key's hash kept for the store that follows), the two operations
// of the plain algorithm for any other mapping.
[[gnu::always_inline]] inline object held_node(handle map, handle key, Py_hash_t& hash) {
    if (PyDict_CheckExact(map.ptr())) {
        hash = PyObject_Hash(key.ptr());
        if (hash == -1) throw error();
        PyObject* held = _PyDict_GetItem_KnownHash(map.ptr(), key.ptr(), hash);
        if (held == nullptr && PyErr_Occurred()) throw error();
        return held != nullptr ? borrow(held) : object();
    }
    if (!contains(map, key)) return object();
    return steal(PyObject_GetItem(map.ptr(), key.ptr()));
}

// map[key] = value, for the key whose hash held_node kept
void store(handle map, handle key, Py_hash_t hash, handle value) {
    if (PyDict_CheckExact(map.ptr())) {
        if (_PyDict_SetItem_KnownHash(map.ptr(), key.ptr(), value.ptr(), hash) < 0) throw error();
    } else {
        set_item(map, key, value);
    }
}

// A new key in a full cache: the plain algorithm pushes a fresh node for it,
// stores it, drops the tail and forgets the tail's key. Here the tail node
// itself becomes the fresh node, under the same conditions as in
// moved_in_place (nothing else refers to it, the list around it is as the
// algorithm leaves it), and the map ends as the plain algorithm leaves it.
// The node's old key and value are released last, as the dropped node would
// be. Saves making one node and freeing another on every eviction. False,
// with nothing changed, otherwise.
bool evicted_in_place(handle map, handle list_obj, handle key, Py_hash_t hash, handle value, handle max_size) {
    if (!PyDict_CheckExact(map.ptr()) || !PyLong_CheckExact(max_size.ptr())) return false;
    DoublyLinkedList* list = Lists::direct_methods(list_obj);
    if (list == nullptr || !entries_as_built() || !list->tail || !list->head) return false;
    ListEntry* tail = Entries::direct(list->tail);
    ListEntry* head = Entries::direct(list->head);
    if (tail == nullptr || head == nullptr || tail == head || Entries::has_extras(tail) ||
        Py_REFCNT(tail) != 3 || !tail->key || !tail->value) {
        return false;
    }
    ListEntry* prev = nullptr;
    if (!node_or_none(tail->prev, prev) || prev == nullptr || prev == tail || !prev->next_.is(list->tail) ||
        !tail->next_ || !is_none(tail->next_) || !head->prev || !is_none(head->prev)) {
        return false;
    }
    int overflow = 0;
    const long long limit = PyLong_AsLongLongAndOverflow(max_size.ptr(), &overflow);
    if (overflow != 0 || (limit == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    if (PyDict_GET_SIZE(map.ptr()) + 1 <= limit) return false;

    object node = list->tail;
    object old_key = std::move(tail->key);
    object old_value = std::move(tail->value);
    reference_in(tail->key) = Py_NewRef(key.ptr());
    reference_in(tail->value) = Py_NewRef(value.ptr());
    // Out at the tail, in at the head: references exchanged, none counted.
    std::swap(reference_in(prev->next_), reference_in(tail->next_));  // prev.next_ = None, node.next_ = node
    std::swap(reference_in(list->tail), reference_in(tail->prev));     // tail = prev, node.prev = node
    std::swap(reference_in(tail->prev), reference_in(head->prev));     // node.prev = None, head.prev = node
    std::swap(reference_in(tail->next_), reference_in(list->head));    // node.next_ = head, head = node
    store(map, key, hash, node);
    if (PyDict_DelItem(map.ptr(), old_key.ptr()) < 0) throw error();
    return true;
}

void insert_and_maybe_purge(handle self, handle key, handle value) {
    object map = map_field.get(self);
    object list = list_field.get(self);
    Py_hash_t hash = -1;
    if (object held = held_node(map, key, hash)) {
        if (!moved_in_place(list, held)) store(map, key, hash, list_move_up(list, held));
    } else if (evicted_in_place(map, list, key, hash, value, max_size_field.get(self))) {
        return;
    } else {
        store(map, key, hash, list_push(list, key, value));
    }
    object max_size = max_size_field.get(self);
    if (!is_none(max_size)) {
        const Py_ssize_t count = PyDict_CheckExact(map.ptr()) ? PyDict_GET_SIZE(map.ptr()) : PyObject_Size(map.ptr());
        if (count < 0) throw error();
        if (over_limit(count, max_size)) {
            object dropped = list_drop_tail(list);
            if (!is_none(dropped) && PyObject_DelItem(map.ptr(), get(dropped, &ListEntry::key).ptr()) < 0) {
                throw error();
            }
        }
    }
}

object get_value(handle self, handle key) {
    if (is_none(key)) return borrow(Py_None);
    object map = map_field.get(self);
    Py_hash_t hash = -1;
    object entry = held_node(map, key, hash);
    if (!entry) return none();
    object value = get(entry, &ListEntry::value);
    object list = list_field.get(self);
    if (!moved_in_place(list, entry)) store(map, key, hash, list_move_up(list, entry));
    return value;
}

// ListEntry.__init__(self, key, value)
void init_entry(handle self, handle key, handle value) {
    set(self, &ListEntry::key, key);
    set(self, &ListEntry::value, value);
    set(self, &ListEntry::prev, none());
    set(self, &ListEntry::next_, none());
}

// DoublyLinkedList.__init__(self)
void init_list(handle self) {
    set(self, &DoublyLinkedList::head, none());
    set(self, &DoublyLinkedList::tail, none());
}

// LightweightCache.__init__(self, max_size=None)
void init_cache(handle self, handle max_size) {
    // Below one entry the eviction would drop a key it no longer holds.
    if (!is_none(max_size) && truthy(lt(max_size, int_(1)))) {
        raise(PyExc_ValueError, "max_size must be None or at least 1, not " + repr_of(max_size));
    }
    set_attr(self, "_map"_n, dict());
    set_attr(self, "_list"_n, call(global("DoublyLinkedList"_n)));
    set_attr(self, "_max_size"_n, max_size);
}

// LightweightCache.put(self, key, value): _insert_and_maybe_purge, which a
// derived class may redefine.
void put(handle self, handle key, handle value) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(LightweightCacheType.ptr())) {
        insert_and_maybe_purge(self, key, value);
    } else {
        call_method(self, "_insert_and_maybe_purge"_n, key, value);
    }
}

// LightweightCache.__contains__(self, key)
object contains_key(handle self, handle key) {
    if (is_none(key)) return bool_(false);
    return bool_(contains(map_field.get(self), key));
}
object size(handle self) { return int_(len(self)); }

object length(handle self) { return int_(len(map_field.get(self))); }

}  // namespace

QX_MODULE(lrustore) {
    m.import_module("logging");
    object BaseCache = m.from_import("quillorandex.caching.base", "BaseCache");
    m.set("logger", module_logger(m));

    ListEntryType = keep_alive(native_class<ListEntry>(m, "ListEntry")
        .field("key", &ListEntry::key)
        .field("value", &ListEntry::value)
        .field("prev", &ListEntry::prev)
        .field("next_", &ListEntry::next_)
        .def("__init__", {"self", "key", "value"}, init_entry)
        .create(m));

    DoublyLinkedListType = keep_alive(native_class<DoublyLinkedList>(m, "DoublyLinkedList")
        .field("head", &DoublyLinkedList::head)
        .field("tail", &DoublyLinkedList::tail)
        .def("__init__", {"self"}, init_list)
        .def("push", {"self", "key", "value"}, push)
        .def("drop_tail", {"self"}, drop_tail)
        .def("move_up", {"self", "entry"}, move_up)
        .create(m));

    const std::string put_doc = std::string("Inserts a key/value pair into the cache\n\nArgs:\n    key: ") + KEY_DOC +
                                "\n    value: the value associated with the key.\n";
    const std::string get_doc = std::string("Tries to retrieve the value of key from the cache\n\nArgs:\n    key: ") +
                                KEY_DOC + "\n\nReturns:\n    A value if key is present. Otherwise, returns None\n";

    LightweightCacheType = keep_alive(class_builder(m, "LightweightCache", {BaseCache}, "Uses LRU for pruning")
        .member("__slots__", make_tuple("_map", "_list", "_max_size"))
        .def("__init__", {"self", arg("max_size") = none()}, init_cache)
        .def("put", {"self", "key", "value"}, put, put_doc.c_str())
        .def("get", {"self", "key"}, get_value, get_doc.c_str())
        .def("__contains__", {"self", "key"}, contains_key)
        .def("_insert_and_maybe_purge", {"self", "key", "value"}, insert_and_maybe_purge)
        .property("size", size)
        .def("__len__", {"self"}, length)
        .create_in_module());
    map_field = slot_field(LightweightCacheType, "_map");
    list_field = slot_field(LightweightCacheType, "_list");
    max_size_field = slot_field(LightweightCacheType, "_max_size");
}
