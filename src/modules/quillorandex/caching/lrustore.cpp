// quillorandex.caching.lrustore: a bounded least-recently-used cache.
//
// The list's nodes and the list are native records, so that the cache
// relinks them without attribute lookups. Every link is still read as
// Python code may have left it: a value that is not a node of the type as
// built (a number, a duck-typed node, an instance of a derived class) gets
// the attribute operation of the plain algorithm through the interpreter,
// with the host's own errors. On a hit and on an eviction the cache moves an
// existing node where the plain algorithm makes a fresh one, but only where
// no one could tell the two apart; anything else (a subclass, a patched
// method, a mapping that is not a dict, a key whose hash is Python code)
// runs the plain algorithm of bench/plain_lrustore.py step by step.
//
// The raw C-API calls below are the cache's hot path, measured by the
// LightweightCache mixed workload of bench/bench_engine.py against a bare
// dict loop and the plain-Python algorithm (bench/plain_lrustore.py).
#include "qx/compat.hpp"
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

// The cache's own attributes, plain instance attributes; read from the
// instance's __dict__ while that is what the interpreter would read, and
// while no instance attribute hides `_insert_and_maybe_purge` from `put`.
instance_attributes cache_fields;
enum { MAP, LIST, MAX_SIZE };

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

// The cache and the list call the list's methods as Python code would: here
// for a list as built, through the interpreter for anything else (a derived
// class, a patched method, a duck-typed list).
object list_push(handle list, handle key, handle value) {
    if (Lists::direct_methods(list) != nullptr) return push(list, key, value);
    return call_method(list, "push"_n, key, value);
}

object move_up(handle list, handle entry) {
    object prev = get(entry, &ListEntry::prev);
    object next = get(entry, &ListEntry::next_);
    if (!is_none(prev)) set(prev, &ListEntry::next_, next);
    if (!is_none(next)) set(next, &ListEntry::prev, prev);
    if (get(list, &DoublyLinkedList::head).is(entry)) set(list, &DoublyLinkedList::head, next);
    if (get(list, &DoublyLinkedList::tail).is(entry)) set(list, &DoublyLinkedList::tail, prev);
    return list_push(list, get(entry, &ListEntry::key), get(entry, &ListEntry::value));
}
object list_drop_tail(handle list) {
    if (Lists::direct_methods(list) != nullptr) return drop_tail(list);
    return call_method(list, "drop_tail"_n);
}
object list_move_up(handle list, handle entry) {
    if (Lists::direct_methods(list) != nullptr) return move_up(list, entry);
    return call_method(list, "move_up"_n, entry);
}

// Whether hashing and comparing `key` runs no Python code, so that how
// often the cache does either cannot be told: the host's own texts, numbers
// and None. Any other key gets every lookup and store of the plain
// algorithm.
[[gnu::always_inline]] inline bool hashes_natively(handle key) {
    PyTypeObject* type = Py_TYPE(key.ptr());
    return type == &PyUnicode_Type || type == &PyLong_Type || key.is_none() || type == &PyFloat_Type ||
           type == &PyBytes_Type || type == &PyBool_Type;
}

// The references a node has while only the cache's own structure holds it.
// A node on a hit: the map's value under its key, its predecessor's `next_`
// (or the list's `head`), its successor's `prev` (or the list's `tail`), and
// the caller's own reference to the node it has just read from the map.
constexpr Py_ssize_t HIT_NODE_HOLDERS = 4;
// The tail on an eviction: the map's value under its key, its predecessor's
// `next_`, and the list's `tail`.
constexpr Py_ssize_t TAIL_NODE_HOLDERS = 3;

// Whether a node may be moved or reused in place of the fresh node the plain
// algorithm makes: it is a node as built with every field set, it has no
// weak references or attributes of its own, and nothing but the `holders`
// counted above refers to it. Then no one could tell the fresh node from
// this one, and no write on it releases the last reference to anything.
bool unseen_node(handle node, ListEntry* entry, Py_ssize_t holders) {
    return entry != nullptr && entry->key && entry->value && entry->prev && entry->next_ &&
           !Entries::has_extras(entry) && Py_REFCNT(node.ptr()) == holders;
}

// _map[key] = _list.move_up(entry), for an exact dict that holds `entry_obj`
// under its key, done by moving the entry itself to the head when the node
// is unseen (above) and the list around it is as the algorithm leaves it.
// Saves a node and a second lookup on every hit. False, with nothing
// changed, otherwise.
bool moved_in_place(handle list_obj, handle entry_obj) {
    DoublyLinkedList* list = Lists::direct_methods(list_obj);
    ListEntry* entry = Entries::direct(entry_obj);
    if (list == nullptr || !entries_as_built() || !unseen_node(entry_obj, entry, HIT_NODE_HOLDERS)) return false;
    // A list that holds the entry has a head and a tail that are nodes.
    if (!list->head || !list->tail || is_none(list->head) || is_none(list->tail)) return false;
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
bool over_limit(handle map, handle max_size) {
    const Py_ssize_t count = PyDict_CheckExact(map.ptr()) ? PyDict_GET_SIZE(map.ptr()) : PyObject_Size(map.ptr());
    if (count < 0) throw error();
    if (PyLong_CheckExact(max_size.ptr())) {
        int overflow = 0;
        const long long limit = PyLong_AsLongLongAndOverflow(max_size.ptr(), &overflow);
        if (overflow == 0 && !(limit == -1 && PyErr_Occurred())) return count > limit;
        PyErr_Clear();
    }
    return truthy(gt(int_(count), max_size));
}

// The node an exact dict holds under a key that hashes natively, with the
// key's hash kept for the store that follows; an empty object for a miss.
[[gnu::always_inline]] inline object held_node(handle map, handle key, Py_hash_t& hash) {
    hash = PyObject_Hash(key.ptr());
    if (hash == -1) throw error();
    PyObject* held = compat::dict_get_known_hash(map.ptr(), key.ptr(), hash);
    if (held == nullptr && PyErr_Occurred()) throw error();
    return held != nullptr ? borrow(held) : object();
}

// map[key] = value, for the key whose hash held_node kept
void store(handle map, handle key, Py_hash_t hash, handle value) {
    if (compat::dict_set_known_hash(map.ptr(), key.ptr(), value.ptr(), hash) < 0) throw error();
}

// A new key in a full cache, for an exact dict: the plain algorithm pushes a
// fresh node for it, stores it, drops the tail and forgets the tail's key.
// Here the tail node itself becomes the fresh node, when the map holds that
// very node under its key, the node is unseen (above), and the list around
// it is as the algorithm leaves it; the map ends as the plain algorithm
// leaves it. The node's old key and value are released last, as the dropped
// node would be. Saves making one node and freeing another on every
// eviction. False, with nothing changed, otherwise.
bool evicted_in_place(handle map, handle list_obj, handle key, Py_hash_t hash, handle value, handle max_size) {
    if (!PyLong_CheckExact(max_size.ptr())) return false;
    DoublyLinkedList* list = Lists::direct_methods(list_obj);
    if (list == nullptr || !entries_as_built() || !list->tail || !list->head) return false;
    ListEntry* tail = Entries::direct(list->tail);
    ListEntry* head = Entries::direct(list->head);
    if (tail == nullptr || head == nullptr || tail == head || !unseen_node(list->tail, tail, TAIL_NODE_HOLDERS)) {
        return false;
    }
    ListEntry* prev = nullptr;
    if (!node_or_none(tail->prev, prev) || prev == nullptr || prev == tail || !prev->next_.is(list->tail) ||
        !is_none(tail->next_) || !head->prev || !is_none(head->prev)) {
        return false;
    }
    int overflow = 0;
    const long long limit = PyLong_AsLongLongAndOverflow(max_size.ptr(), &overflow);
    if (overflow != 0 || (limit == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    if (PyDict_GET_SIZE(map.ptr()) + 1 <= limit) return false;
    // The third holder counted must be the map, under the node's own key.
    if (!hashes_natively(tail->key)) return false;
    PyObject* mapped = PyDict_GetItemWithError(map.ptr(), tail->key.ptr());
    if (mapped == nullptr && PyErr_Occurred()) throw error();
    if (mapped != list->tail.ptr()) return false;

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

// The limit step of _insert_and_maybe_purge, for the cache's `_map`, `_list`
// and `_max_size` as read.
void maybe_purge(handle map, handle list, handle max_size) {
    if (is_none(max_size) || !over_limit(map, max_size)) return;
    object dropped = list_drop_tail(list);
    if (!is_none(dropped) && PyObject_DelItem(map.ptr(), get(dropped, &ListEntry::key).ptr()) < 0) throw error();
}

// Whether the cache's attributes may be read where the interpreter keeps
// them and its map used through the dict's own calls: an instance of the
// class as built, an exact dict, and a key whose hash is no Python code.
[[gnu::always_inline]] inline bool natively_usable(const handle* read, handle key) {
    return PyDict_CheckExact(read[MAP].ptr()) && hashes_natively(key);
}
[[gnu::always_inline]] inline bool read_natively(handle self, handle key, object* fields) {
    handle read[3];
    if (!cache_fields.read(self, read) || !natively_usable(read, key)) return false;
    // Held for the call: a duck-typed node's attribute may be Python code.
    for (int i = 0; i < 3; ++i) fields[i] = borrow(read[i]);
    return true;
}

// LightweightCache._insert_and_maybe_purge, as the plain algorithm spells it:
// every attribute, item and method through the interpreter.
void insert_as_plain(handle self, handle key, handle value) {
    if (contains(attr(self, "_map"_n), key)) {
        object move_up_fn = attr(attr(self, "_list"_n), "move_up"_n);
        object moved = call(move_up_fn, item(attr(self, "_map"_n), key));
        set_item(attr(self, "_map"_n), key, moved);
    } else {
        object pushed = call_method(attr(self, "_list"_n), "push"_n, key, value);
        set_item(attr(self, "_map"_n), key, pushed);
    }
    if (is_none(attr(self, "_max_size"_n))) return;
    object count = int_(len(attr(self, "_map"_n)));
    if (!truthy(gt(count, attr(self, "_max_size"_n)))) return;
    object dropped = call_method(attr(self, "_list"_n), "drop_tail"_n);
    if (is_none(dropped)) return;
    object map = attr(self, "_map"_n);
    del_item(map, get(dropped, &ListEntry::key));
}

// _insert_and_maybe_purge for the cache's attributes as read, when
// read_natively holds.
void insert_natively(const object* fields, handle key, handle value) {
    const object& map = fields[MAP];
    const object& list = fields[LIST];
    Py_hash_t hash = -1;
    if (object held = held_node(map, key, hash)) {
        if (!moved_in_place(list, held)) store(map, key, hash, list_move_up(list, held));
    } else if (evicted_in_place(map, list, key, hash, value, fields[MAX_SIZE])) {
        return;
    } else {
        store(map, key, hash, list_push(list, key, value));
    }
    maybe_purge(map, list, fields[MAX_SIZE]);
}

void insert_and_maybe_purge(handle self, handle key, handle value) {
    object fields[3];
    if (read_natively(self, key, fields)) return insert_natively(fields, key, value);
    insert_as_plain(self, key, value);
}

// LightweightCache.get, as the plain algorithm spells it
object get_as_plain(handle self, handle key) {
    if (!contains(attr(self, "_map"_n), key)) return none();
    object entry = item(attr(self, "_map"_n), key);
    object value = get(entry, &ListEntry::value);
    object moved = call_method(attr(self, "_list"_n), "move_up"_n, entry);
    set_item(attr(self, "_map"_n), key, moved);
    return value;
}

object get_value(handle self, handle key) {
    if (is_none(key)) return none();
    handle read[3];
    if (!cache_fields.read(self, read) || !natively_usable(read, key)) return get_as_plain(self, key);
    // Held for the call: a duck-typed node's attribute may be Python code.
    const object map = borrow(read[MAP]);
    const object list = borrow(read[LIST]);
    Py_hash_t hash = -1;
    object entry = held_node(map, key, hash);
    if (!entry) return none();
    object value = get(entry, &ListEntry::value);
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
        raise(PyExc_ValueError, concat({"max_size must be None or at least 1, not "_n, repr_of(max_size)}));
    }
    set_attr(self, "_map"_n, dict());
    set_attr(self, "_list"_n, call(global("DoublyLinkedList"_n)));
    set_attr(self, "_max_size"_n, max_size);
}

// LightweightCache.put(self, key, value): self._insert_and_maybe_purge, run
// here while that is the class's own as built (no patch, no subclass, no
// instance attribute of the name).
void put(handle self, handle key, handle value) {
    handle read[3];
    if (!cache_fields.read(self, read)) return call_method(self, "_insert_and_maybe_purge"_n, key, value), void();
    if (!natively_usable(read, key)) return insert_as_plain(self, key, value);
    const object fields[3] = {borrow(read[MAP]), borrow(read[LIST]), borrow(read[MAX_SIZE])};
    insert_natively(fields, key, value);
}

// LightweightCache.__contains__(self, key)
object contains_key(handle self, handle key) {
    if (is_none(key)) return bool_(false);
    handle read[3];
    if (cache_fields.read(self, read) && PyDict_CheckExact(read[MAP].ptr()) && hashes_natively(key)) {
        return bool_(contains(read[MAP], key));  // no Python code runs that could release the map
    }
    return bool_(contains(attr(self, "_map"_n), key));
}
object size(handle self) { return int_(len(self)); }

object length(handle self) {
    handle read[3];
    if (cache_fields.read(self, read) && PyDict_CheckExact(read[MAP].ptr())) return int_(PyDict_GET_SIZE(read[MAP].ptr()));
    return int_(len(attr(self, "_map"_n)));
}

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
        .def("__init__", {"self", arg("max_size") = none()}, init_cache)
        .def("put", {"self", "key", "value"}, put, put_doc.c_str())
        .def("get", {"self", "key"}, get_value, get_doc.c_str())
        .def("__contains__", {"self", "key"}, contains_key)
        .def("_insert_and_maybe_purge", {"self", "key", "value"}, insert_and_maybe_purge)
        .property("size", size)
        .def("__len__", {"self"}, length)
        .create_in_module());
    cache_fields = instance_attributes(LightweightCacheType, {"_map", "_list", "_max_size"}, {"_insert_and_maybe_purge"});
}
