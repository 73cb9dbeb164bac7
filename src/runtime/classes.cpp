/*
 * Creates Python classes from native code and lets that code check cheaply whether a class still
 * looks as it did when built. The builder collects members and runs the steps of a class
 * statement, while make_native_type makes a type with its own C layout from a spec. The checks
 * remember what a lookup on the class found, together with the class's version tag. The instance
 * and slot accessors rely on such checks before using remembered values or a raw offset.
 * Remembered lookups must therefore be refreshed when a class changes.
 */
#include "qx/classes.hpp"

#include "qx/attributes.hpp"
#include "qx/calls.hpp"
#include "qx/compat.hpp"
#include "qx/names.hpp"
#include "qx/values.hpp"

#include <structmember.h>

#include <cstring>

namespace qx {

class_builder::class_builder(const module_ref& m, const char* name, std::initializer_list<handle> bases,
                             const char* doc)
    : module_(m), name_(name), qualname_(name), bases_(bases.size()) {
    std::size_t i = 0;
    for (handle base : bases) bases_[i++] = borrow(base);
    members_.emplace_back("__module__", str(m.name()));
    members_.emplace_back("__qualname__", str(qualname_));
    if (doc != nullptr) members_.emplace_back("__doc__", str(doc));
}

class_builder& class_builder::member(const char* name, handle value) {
    members_.emplace_back(name, borrow(value));
    return *this;
}

object class_builder::create(const dict& keywords) {
    object types = import("types");
    // resolve_bases returns the very same tuple when no base defines __mro_entries__. The identity
    // test below uses this to decide whether __orig_bases__ is needed.
    tuple bases = types.attr("resolve_bases")(bases_);
    // prepare_class picks the metaclass, calls its __prepare__ for the namespace and returns the
    // keywords with "metaclass" removed, ready for the metaclass call.
    tuple prepared = types.attr("prepare_class")(str(name_), bases, keywords);
    object metaclass = prepared[0];
    object ns = prepared[1];
    dict class_keywords = prepared[2];
    // Members go in by insertion order, so a later member with the same name, such as a second
    // "__doc__", replaces the earlier one.
    for (auto& [name, value] : members_) ns[str(name)] = value;
    if (!bases.is(bases_)) ns["__orig_bases__"] = bases_;
    object cls = metaclass(str(name_), bases, ns, **class_keywords);
    if (!slot_setters_.empty()) {
        if (!PyType_Check(cls.ptr())) throw std::logic_error("native slots need the class to be a type");
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        for (auto set_slot : slot_setters_) set_slot(type);
        // Writing slots directly bypasses the type's own bookkeeping, so cached lookups and the
        // version tag have to be invalidated by hand.
        PyType_Modified(type);
    }
    return cls;
}

object class_builder::create_in_module(const dict& keywords) {
    object cls = create(keywords);
    module_.set(name_.c_str(), cls);
    return cls;
}

namespace detail {

// The found object is kept with a reference of its own. Its address therefore cannot be reused by
// another object, which would make the pointer comparison in recheck pass wrongly.
void as_built_check::watch(handle type, const char* name) {
    type_ = reinterpret_cast<PyTypeObject*>(type.ptr());
    PyObject* key = interned(name).ptr();
    PyObject* found = compat::type_lookup(type_, key);
    if (found == nullptr) throw std::logic_error(std::string("no member named ") + name);
    members_.emplace_back(key, Py_NewRef(found));
    recheck();
}

void as_built_check::watch_absent(handle type, const char* name) {
    type_ = reinterpret_cast<PyTypeObject*>(type.ptr());
    PyObject* key = interned(name).ptr();
    if (compat::type_lookup(type_, key) != nullptr) throw std::logic_error(std::string("a member named ") + name);
    // A null entry records that the lookup must keep finding nothing, so adding such a member to
    // the class or a base makes recheck fail.
    members_.emplace_back(key, nullptr);
    recheck();
}

// Slot fields of one class share a check. With fields a and b on the same class, replacing either
// descriptor makes the check fail for both.
as_built_check* slots_check(handle cls, const char* name) {
    static auto* checks = new std::vector<std::pair<PyObject*, as_built_check*>>();
    as_built_check* check = nullptr;
    for (auto& [type, known] : *checks) {
        if (type == cls.ptr()) check = known;
    }
    if (check == nullptr) {
        check = new as_built_check();
        checks->emplace_back(cls.ptr(), check);
    }
    check->watch(cls, name);
    return check;
}

bool as_built_check::recheck() {
    holds_ = true;
    for (auto& [name, built] : members_) {
        // Compared by identity: an equal but different object counts as a change.
        if (compat::type_lookup(type_, name) != built) holds_ = false;
    }
    // The lookups gave the type a valid tag again, unless the interpreter has
    // run out of them; then every question comes back here.
    tag_ = compat::type_version(type_);
    return holds_;
}

}  // namespace detail

// The names must be absent from the class, since a class-level descriptor could take precedence
// over the instance's value. The methods must be present on it.
instance_attributes::instance_attributes(handle cls, std::initializer_list<const char*> names,
                                         std::initializer_list<const char*> methods)
    : cls_(reinterpret_cast<PyTypeObject*>(cls.ptr())), check_(new detail::as_built_check()) {
    if (names.size() > capacity || methods.size() > capacity) throw std::logic_error("too many attributes");
    for (const char* name : names) {
        check_->watch_absent(cls, name);
        names_[count_++] = interned(name).ptr();
    }
    for (const char* name : methods) {
        check_->watch(cls, name);
        methods_[method_count_++] = interned(name).ptr();
    }
}

// Reads the instance dict afresh and returns true only if it holds every name and shadows no
// watched method. The remembered state is cleared first, so an early return leaves nothing that
// seems current. The values are borrowed from the dict.
bool instance_attributes::refresh(PyObject* own) {
    last_dict_ = nullptr;
    held_ = false;
    if (!PyDict_Check(own)) return false;
    // A lookup by an interned text in a dict runs no Python code.
    for (std::size_t i = 0; i < count_; ++i) {
        last_values_[i] = PyDict_GetItemWithError(own, names_[i]);
        if (last_values_[i] == nullptr) {
            if (PyErr_Occurred()) throw error();
            return false;
        }
    }
    bool shadowed = false;
    for (std::size_t i = 0; i < method_count_; ++i) {
        if (PyDict_GetItemWithError(own, methods_[i]) != nullptr) shadowed = true;
        if (PyErr_Occurred()) throw error();
    }
    // A shadowed method still leaves the dict, its version and the values recorded; only held_
    // stays false.
    last_dict_ = own;
    last_version_ = compat::dict_version(own);
    held_ = !shadowed;
    return held_;
}

slot_field::slot_field(handle cls, const char* name)
    : cls_(reinterpret_cast<PyTypeObject*>(cls.ptr())), name_(interned(name).ptr()) {
    PyObject* descriptor = compat::type_lookup(cls_, name_);
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        raise(PyExc_TypeError, std::string("no __slots__ member named ") + name);
    }
    // The offset comes from the descriptor found on the class, so it holds only while that
    // descriptor stays in place, which the shared check watches.
    offset_ = compat::slot_offset(descriptor);
    check_ = detail::slots_check(cls, name);
}

namespace detail {

namespace {

// The getter's closure pointer carries the byte offset of the weakref list as a plain number, not
// an address to follow.
PyObject* get_weakrefs(PyObject* self, void* offset) {
    PyObject* first = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + reinterpret_cast<Py_ssize_t>(offset));
    return Py_NewRef(first != nullptr ? first : Py_None);
}

}  // namespace

// The interpreter's own words for an attribute an instance lacks (its
// generic lookup and deletion word it differently), with the error's `name`
// and `obj` set as they set them.
PyObject* missing_field(PyObject* self, PyObject* name, bool deleting) {
    if (deleting) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
    } else {
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing makes sure there is a real exception instance to set attributes on. If setting
    // them fails, that second error is dropped and the AttributeError is restored without them.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_AttributeError)) {
        if (PyObject_SetAttrString(value, "name", name) < 0 || PyObject_SetAttrString(value, "obj", self) < 0) {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, traceback);
    return nullptr;
}

// Follows the state shape Python uses for objects with slots. An empty dict with x=1 set and y
// unset gives (None, {"x": 1}); with no field set, the dict alone or None is returned.
object native_state(handle instance_dict, const std::vector<std::pair<PyObject*, PyObject*>>& fields) {
    object state = instance_dict && PyDict_GET_SIZE(instance_dict.ptr()) > 0 ? borrow(instance_dict) : none();
    dict set_fields;
    for (auto& [name, value] : fields) {
        if (value != nullptr) set_fields[handle(name)] = handle(value);
    }
    if (set_fields.empty()) return state;
    return py::make_tuple(state, set_fields);
}

// The type keeps pointing into parts.getset, so parts must outlive the type and the vector must
// not grow afterwards. That is why the entries are added before data() is taken.
object make_native_type(native_type_parts& parts) {
    parts.getset.push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
    parts.getset.push_back({"__weakref__", get_weakrefs, nullptr, nullptr,
                            reinterpret_cast<void*>(parts.weaklist_offset)});
    parts.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    // These specially named members are how a type spec passes on the offsets of the instance dict
    // and the weakref list.
    auto* offsets = new PyMemberDef[3]{
        {"__dictoffset__", T_PYSSIZET, parts.dict_offset, READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, parts.weaklist_offset, READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    // No __new__ of its own: the inherited object.__new__ leaves
    // inspect.signature to read __init__, as for a plain class.
    auto* slots = new std::vector<PyType_Slot>{
        {Py_tp_dealloc, reinterpret_cast<void*>(parts.dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(parts.traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(parts.clear)},
        {Py_tp_getset, parts.getset.data()},
        {Py_tp_members, offsets},
    };
    if (!parts.doc.empty()) slots->push_back({Py_tp_doc, const_cast<char*>(parts.doc.c_str())});
    slots->push_back({0, nullptr});

    // The text before the last dot becomes the type's __module__, so "pkg.mod" and "Thing" are
    // joined as "pkg.mod.Thing".
    auto* full_name = new std::string(parts.module + "." + parts.name);
    auto* type_spec = new PyType_Spec{full_name->c_str(), static_cast<int>(parts.basicsize), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots->data()};
    object type = py::reinterpret_steal<object>(reinterpret_cast<PyObject*>(type_from_spec(*type_spec)));
    for (auto& [name, value] : parts.members) {
        if (PyObject_SetAttrString(type.ptr(), name.c_str(), value.ptr()) < 0) throw error();
    }
    return type;
}

// Allocates without running __new__ or __init__. The generic allocator returns zeroed memory, so
// object fields start as null and the caller has to fill them.
object alloc_native(handle type) {
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    return steal(t->tp_alloc(t, 0));
}

}  // namespace detail

}  // namespace qx
