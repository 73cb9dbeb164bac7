// Classes, in two kinds.
//
// `class_builder` makes a class the way a `class` statement does: the
// metaclass of its bases prepares the namespace, the members go in in
// declaration order, and the metaclass builds the class. So a class may
// derive from `object`, `dict`, `Exception`, a Django model, a REST view set
// or any class of the application, and each framework sees a class of its
// own making. Instances keep their attributes where Python code looks for
// them.
//
//     object LightweightCache = qx::class_builder(m, "LightweightCache", {BaseCache}, "Uses LRU for pruning")
//         .def("put", {"self", "key", "value"}, [](handle self, handle key, handle value) {...})
//         .property("size", [](handle self) {...})
//         .create();
//
// `native_class<T>` gives a C++ struct of object fields a Python type of its
// own, with the fields as attributes: for the small hot records (list nodes,
// tokens) whose fields native code reads directly.
#pragma once

#include "qx/compat.hpp"
#include "qx/attributes.hpp"
#include "qx/calls.hpp"
#include "qx/names.hpp"
#include "qx/values.hpp"
#include "qx/loading.hpp"

#include <vector>

namespace qx {

class class_builder {
public:
    class_builder(const module_ref& m, const char* name, std::initializer_list<handle> bases = {},
                  const char* doc = nullptr);

    // A method: def name(self, ...)
    template <typename F>
    class_builder& def(const char* name, param_list params, F&& body, const char* doc = nullptr,
                       const std::source_location& where = std::source_location::current()) {
        return member(name, method(name, params, std::forward<F>(body), doc, where));
    }

    // @classmethod
    template <typename F>
    class_builder& def_classmethod(const char* name, param_list params, F&& body, const char* doc = nullptr,
                                   const std::source_location& where = std::source_location::current()) {
        return member(name, builtin("classmethod")(method(name, params, std::forward<F>(body), doc, where)));
    }

    // @staticmethod
    template <typename F>
    class_builder& def_staticmethod(const char* name, param_list params, F&& body, const char* doc = nullptr,
                                    const std::source_location& where = std::source_location::current()) {
        return member(name, builtin("staticmethod")(method(name, params, std::forward<F>(body), doc, where)));
    }

    // @property (read-only): the getter takes `self`.
    template <typename F>
    class_builder& property(const char* name, F&& getter, const char* doc = nullptr,
                            const std::source_location& where = std::source_location::current()) {
        return member(name, builtin("property")(method(name, {"self"}, std::forward<F>(getter), doc, where)));
    }

    // A class attribute, or any member made elsewhere (a decorated function).
    class_builder& member(const char* name, handle value);

    // def __next__(self): for the hot iterators. `Next` answers the next
    // element, or an empty object at the end. The class gets `__next__` like
    // any method, and `next()` reaches `Next` directly through the type's slot
    // (a subclass or a later assignment that defines its own `__next__` goes
    // through that one, as usual).
    template <object (*Next)(handle)>
    class_builder& def_next() {
        member("__next__", method("__next__", {"self"}, [](handle self) -> object {
            object value = Next(self);
            if (!value) {
                PyErr_SetNone(PyExc_StopIteration);
                throw error();
            }
            return value;
        }, nullptr));
        slot_setters_.push_back([](PyTypeObject* type) { type->tp_iternext = &next_slot<Next>; });
        return *this;
    }

    // The qualified name members of this class get ("Outer.Name.").
    const std::string& qualname() const { return qualname_; }

    // Builds the class through the metaclass of its bases; `keywords` are the
    // class statement's keyword arguments.
    object create(const dict& keywords = dict());

    // Builds the class and sets it on the module under its name.
    object create_in_module(const dict& keywords = dict());

    // A function defined in the class body, for a member that wraps it (a
    // decorated method): its qualname is the class's, "Class.name".
    template <typename F>
    object method(const char* name, param_list params, F&& body, const char* doc = nullptr,
                  const std::source_location& where = std::source_location::current()) {
        object fn = function(name, params, std::forward<F>(body), doc, where);
        set_qualname(fn, qualname_ + "." + name);
        return fn;
    }

private:
    template <object (*Next)(handle)>
    static PyObject* next_slot(PyObject* self) noexcept {
        return guarded([self]() -> PyObject* {
            object value = Next(handle(self));
            return value ? value.release().ptr() : nullptr;
        });
    }

    const module_ref& module_;
    std::string name_;
    std::string qualname_;
    tuple bases_;
    std::vector<std::pair<std::string, object>> members_;
    std::vector<void (*)(PyTypeObject*)> slot_setters_;
};

namespace detail {

// Whether a type still answers each watched name with the object it was
// built with, so that native code may act for the interpreter's lookup. The
// answer is cached under the type's version tag, which the interpreter
// changes whenever the class or one of its bases is assigned to; checking it
// costs one comparison.
class as_built_check {
public:
    as_built_check() = default;

    // Starts watching `name` on `type` (one type per check).
    void watch(handle type, const char* name);
    // Starts watching that `type` has no attribute `name` (none of its
    // classes defines one).
    void watch_absent(handle type, const char* name);

    [[gnu::always_inline]] bool holds() {
        const unsigned int tag = compat::type_version(type_);
        if (tag != 0 && tag == tag_) return holds_;
        return recheck();
    }

private:
    bool recheck();

    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
    bool holds_ = true;
    std::vector<std::pair<PyObject*, PyObject*>> members_;  // name, what it resolved to (kept for good)
};

// The one check of a class's slots that slot_field reads.
as_built_check* slots_check(handle cls, const char* name);

}  // namespace detail

// A `__slots__` attribute of a class, read and written by native code at its
// fixed place in the instance: for the attributes a class's methods use on
// every call. Python code still sees an ordinary attribute, and whatever it
// does to the class (a subclass, a property put in the slot's place) is
// honoured: the fixed place is used only for an instance of the class itself
// while the class still has the slot.
class slot_field {
public:
    slot_field() = default;
    slot_field(handle cls, const char* name);

    // getattr(obj, name)
    [[gnu::always_inline]] object get(handle obj) const {
        if (Py_TYPE(obj.ptr()) == cls_ && check_->holds()) {
            if (PyObject* value = *place(obj)) return borrow(value);
        }
        return steal(PyObject_GetAttr(obj.ptr(), name_));
    }

    // setattr(obj, name, value)
    void set(handle obj, handle value) const {
        if (Py_TYPE(obj.ptr()) == cls_ && check_->holds()) {
            PyObject** at = place(obj);
            PyObject* old = *at;
            *at = Py_NewRef(value.ptr());
            Py_XDECREF(old);
            return;
        }
        if (PyObject_SetAttr(obj.ptr(), name_, value.ptr()) < 0) throw error();
    }

private:
    PyObject** place(handle obj) const {
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + offset_);
    }

    PyTypeObject* cls_ = nullptr;
    Py_ssize_t offset_ = 0;
    PyObject* name_ = nullptr;
    detail::as_built_check* check_ = nullptr;  // shared by the class's slots, kept for good
};

// The attributes of `self` that a plain class's methods read on every call
// (`self._map`), read where the interpreter's own attribute lookup finds
// them: in the instance's __dict__, for an instance of the class itself while
// no class in its MRO defines an attribute of any of the names (a property,
// a class attribute) and the watched methods are still the class's own. The
// last answer is kept while that __dict__ keeps its version, which every
// change of the dict renews, so an unchanged instance costs one comparison.
// Python code sees plain instance attributes (`vars()`, pickling, `del`).
class instance_attributes {
public:
    static constexpr std::size_t capacity = 4;

    instance_attributes() = default;
    // `methods`: members of the class that an instance attribute of the same
    // name would hide from the methods' callers.
    instance_attributes(handle cls, std::initializer_list<const char*> names,
                        std::initializer_list<const char*> methods = {});

    // The instance's values of the names, in their order, when reading them
    // there is the interpreter's answer and no instance attribute hides a
    // watched method; false otherwise (then read them through the
    // interpreter).
    // The values are borrowed from the instance's __dict__: a caller that runs
    // Python code while it uses them holds them first.
    [[gnu::always_inline]] bool read(handle obj, handle* values) {
        if (Py_TYPE(obj.ptr()) != cls_ || cls_->tp_getattro != PyObject_GenericGetAttr || !check_->holds()) {
            return false;
        }
        PyObject** own = compat::instance_dict_slot(obj.ptr());
        if (own == nullptr || *own == nullptr) return false;
        if (*own != last_dict_ || compat::dict_version(*own) != last_version_) {
            if (!refresh(*own)) return false;
        } else if (!held_) {
            return false;
        }
        for (std::size_t i = 0; i < count_; ++i) values[i] = last_values_[i];
        return true;
    }

private:
    bool refresh(PyObject* own);

    PyTypeObject* cls_ = nullptr;
    detail::as_built_check* check_ = nullptr;  // kept for good
    PyObject* names_[capacity] = {};
    PyObject* methods_[capacity] = {};
    std::size_t count_ = 0;
    std::size_t method_count_ = 0;
    // What the last __dict__ read held, valid while it keeps its version:
    // borrowed, since the dict holds them until it changes.
    PyObject* last_dict_ = nullptr;
    uint64_t last_version_ = 0;
    PyObject* last_values_[capacity] = {};
    bool held_ = false;
};

// The struct behind a native type: a Python object header and object fields.
struct native_object : PyObject {};

// The reference an object field holds: for hot paths that move references
// between fields without counting them, or write a field the type has just
// handed over unset.
inline PyObject*& reference_in(object& field) {
    static_assert(sizeof(object) == sizeof(PyObject*));
    return *reinterpret_cast<PyObject**>(&field);
}

namespace detail {

// What a native type is made of, apart from its struct's field accessors.
struct native_type_parts {
    std::string module;
    std::string name;
    std::string doc;
    Py_ssize_t basicsize = 0;
    Py_ssize_t dict_offset = 0;
    Py_ssize_t weaklist_offset = 0;
    std::vector<PyGetSetDef> getset;  // the fields; the instance's own __dict__ and __weakref__ follow
    std::vector<std::pair<std::string, object>> members;
    destructor dealloc = nullptr;
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

object make_native_type(native_type_parts& parts);
object alloc_native(handle type);
PyObject* missing_field(PyObject* self, PyObject* name, bool deleting = false);

// object.__getstate__ of an instance whose fields are those given: (its
// __dict__ or None, the fields that are set), or just the first when no
// field is set.
object native_state(handle instance_dict, const std::vector<std::pair<PyObject*, PyObject*>>& fields);

}  // namespace detail

// `native_class<T>` gives a C++ struct of object fields a Python type of its
// own, for the small hot records (list nodes, tokens) whose fields native
// code reads directly. To Python code an instance is a plain instance of a
// class without bases: the fields are attributes, it takes weak references
// and attributes of its own (`vars()`), `inspect.signature` reads its
// `__init__`, error texts name the class as a `class` statement would, long
// chains of instances are freed without recursion, and it pickles and copies
// like a plain instance.
//
// Whatever Python code writes into a field, native code reads it back only
// through `get`/`set` or after `direct`: a value that is not an instance of
// the type itself (a number, None, a subclass's instance, a duck-typed
// stand-in) gets the attribute operation through the interpreter, with the
// host's own answer and error.
template <typename T>
class native_class {
    static_assert(std::is_base_of_v<native_object, T>, "a native class's struct derives from qx::native_object");

    struct field_entry {
        std::string name;
        object T::*member;
        PyObject* interned = nullptr;
    };
    // One native class per struct: its fields serve the type's slots.
    static inline std::vector<field_entry>* fields_ = nullptr;
    static inline PyTypeObject* type_ = nullptr;
    static inline detail::as_built_check as_built_;

    // The instance's own __dict__ and weak references follow the struct.
    static constexpr Py_ssize_t dict_offset = static_cast<Py_ssize_t>(sizeof(T));
    static constexpr Py_ssize_t weaklist_offset = dict_offset + static_cast<Py_ssize_t>(sizeof(PyObject*));
    static_assert(sizeof(T) % alignof(PyObject*) == 0);

    static PyObject*& dict_of(PyObject* self) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + dict_offset);
    }
    static PyObject*& weakrefs_of(PyObject* self) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + weaklist_offset);
    }

    // Instances of the exact type are recycled, as the interpreter does for
    // its own small objects: the hot records come and go by the million.
    static constexpr std::size_t free_list_capacity = 256;
    static inline std::vector<PyObject*>* free_list_ = nullptr;

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        for (const field_entry& field : *fields_) Py_VISIT((static_cast<T*>(self)->*field.member).ptr());
        Py_VISIT(dict_of(self));
        return 0;
    }
    static int clear(PyObject* self) {
        for (const field_entry& field : *fields_) Py_CLEAR(reference_in(static_cast<T*>(self)->*field.member));
        Py_CLEAR(dict_of(self));
        return 0;
    }
    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        // A chain of records linked through their fields is freed one level
        // at a time, as the interpreter frees its own containers. (A derived
        // class's instance comes here from its own deallocator, which has
        // already entered the trashcan.)
        Py_TRASHCAN_BEGIN_CONDITION(self, type == type_)
        if (weakrefs_of(self) != nullptr) PyObject_ClearWeakRefs(self);
        clear(self);
        if (type == type_ && free_list_->size() < free_list_capacity) {
            free_list_->push_back(self);  // fields, __dict__ and weak references are all unset again
        } else {
            type->tp_free(self);
        }
        Py_DECREF(type);
        Py_TRASHCAN_END
    }
    static PyObject* get_slot(PyObject* self, void* closure) {
        auto* field = static_cast<field_entry*>(closure);
        object& value = static_cast<T*>(self)->*field->member;
        if (!value) return detail::missing_field(self, field->interned);
        return value.inc_ref().ptr();
    }
    static int set_slot(PyObject* self, PyObject* value, void* closure) {
        auto* field = static_cast<field_entry*>(closure);
        object& slot = static_cast<T*>(self)->*field->member;
        if (value == nullptr && !slot) {
            detail::missing_field(self, field->interned, true);
            return -1;
        }
        slot = value != nullptr ? borrow(value) : object();
        return 0;
    }
    [[gnu::noinline]] static object get_attribute(handle obj, object T::*member) {
        return steal(PyObject_GetAttr(obj.ptr(), name_of(member)));
    }
    [[gnu::noinline]] static void set_attribute(handle obj, object T::*member, handle value) {
        if (PyObject_SetAttr(obj.ptr(), name_of(member), value.ptr()) < 0) throw error();
    }
    static PyObject* name_of(object T::*member) {
        for (const field_entry& field : *fields_) {
            if (field.member == member) return field.interned;
        }
        throw std::logic_error("not a field of this native class");
    }

public:
    native_class(const module_ref& m, const char* name, const char* doc = nullptr) {
        if (fields_ != nullptr) throw std::logic_error("one native class per struct");
        fields_ = new std::vector<field_entry>();
        parts_.module = m.name();
        parts_.name = name;
        parts_.doc = doc != nullptr ? doc : "";
        parts_.basicsize = weaklist_offset + static_cast<Py_ssize_t>(sizeof(PyObject*));
        parts_.dict_offset = dict_offset;
        parts_.weaklist_offset = weaklist_offset;
        parts_.dealloc = dealloc;
        parts_.traverse = traverse;
        parts_.clear = clear;
    }

    // The object field `T::*field` as the attribute `name`.
    native_class& field(const char* name, object T::*member) {
        fields_->push_back({name, member, interned(name).ptr()});
        return *this;
    }

    template <typename F>
    native_class& def(const char* name, param_list params, F&& body, const char* doc = nullptr,
                      const std::source_location& where = std::source_location::current()) {
        object fn = function(name, params, std::forward<F>(body), doc, where);
        set_qualname(fn, parts_.name + "." + name);
        parts_.members.emplace_back(name, std::move(fn));
        return *this;
    }

    object create(const module_ref& m) {
        def("__getstate__", {"self"}, [](handle self) -> object {
            T* t = instance(self);
            if (t == nullptr) return builtin("object").attr("__getstate__")(self);
            std::vector<std::pair<PyObject*, PyObject*>> fields;
            for (const field_entry& field : *fields_) fields.emplace_back(field.interned, (t->*field.member).ptr());
            return detail::native_state(dict_of(self.ptr()), fields);
        });
        for (field_entry& field : *fields_) {
            parts_.getset.push_back({field.name.c_str(), get_slot, set_slot, nullptr, &field});
        }
        object type = detail::make_native_type(parts_);
        type_ = reinterpret_cast<PyTypeObject*>(type.ptr());
        for (field_entry& field : *fields_) as_built_.watch(type, field.name.c_str());
        for (auto& member : parts_.members) as_built_.watch(type, member.first.c_str());
        free_list_ = new std::vector<PyObject*>();
        free_list_->reserve(free_list_capacity);
        m.set(parts_.name.c_str(), type);
        return type;
    }

    // Whether the type still has the fields and methods it was made with, so
    // that native code may run them itself.
    [[gnu::always_inline]] static bool as_built() { return as_built_.holds(); }

    // The struct behind `obj` when reading and writing its fields directly is
    // what the attribute operations would do: `obj` is an instance of the
    // type itself, and the type is as built. Null otherwise.
    [[gnu::always_inline]] static T* direct(handle obj) {
        if (Py_TYPE(obj.ptr()) != type_ || !as_built_.holds()) return nullptr;
        return static_cast<T*>(obj.ptr());
    }

    // As `direct`, and also nothing in the instance's own __dict__ hides one
    // of its methods, so that native code may call them itself.
    static T* direct_methods(handle obj) {
        T* t = direct(obj);
        if (t == nullptr) return nullptr;
        PyObject* own = dict_of(t);
        return own == nullptr || PyDict_GET_SIZE(own) == 0 ? t : nullptr;
    }

    // Whether Python code can reach the instance other than through plain
    // references to it: weak references, or a __dict__ that holds attributes
    // or that someone else holds. (object.__new__ gives every instance made
    // from Python an empty __dict__ at once.)
    static bool has_extras(T* t) {
        PyObject* own = dict_of(t);
        return weakrefs_of(t) != nullptr || (own != nullptr && (PyDict_GET_SIZE(own) != 0 || Py_REFCNT(own) != 1));
    }

    // The struct behind an instance of the type or of a class derived from
    // it; null for anything else.
    static T* instance(handle obj) {
        return PyObject_TypeCheck(obj.ptr(), type_) ? static_cast<T*>(obj.ptr()) : nullptr;
    }

    // obj.<member>: from the struct where that is the interpreter's answer,
    // otherwise through the interpreter.
    [[gnu::always_inline]] static object get(handle obj, object T::*member) {
        if (T* t = direct(obj)) {
            if (const object& value = t->*member) return value;
        }
        return get_attribute(obj, member);
    }

    // obj.<member> = value, likewise.
    [[gnu::always_inline]] static void set(handle obj, object T::*member, handle value) {
        if (T* t = direct(obj)) {
            PyObject* old = reference_in(t->*member);
            reference_in(t->*member) = Py_NewRef(value.ptr());
            Py_XDECREF(old);
            return;
        }
        set_attribute(obj, member, value);
    }

    // A new instance of the type itself with every field unset, made without
    // calling __init__.
    static T* allocate(object& owner) {
        if (!free_list_->empty()) {
            PyObject* recycled = free_list_->back();
            free_list_->pop_back();
            PyObject_Init(recycled, type_);
            PyObject_GC_Track(recycled);
            owner = py::reinterpret_steal<object>(recycled);
        } else {
            owner = detail::alloc_native(reinterpret_cast<PyObject*>(type_));
        }
        return static_cast<T*>(owner.ptr());
    }

    // The same for `type`, the type itself or a class derived from it.
    static T* allocate(handle type, object& owner) {
        if (reinterpret_cast<PyTypeObject*>(type.ptr()) == type_) return allocate(owner);
        owner = detail::alloc_native(type);
        return static_cast<T*>(owner.ptr());
    }

private:
    // Lives as long as the type, which points into it.
    detail::native_type_parts& parts_ = *new detail::native_type_parts();
};

// The struct behind an instance of a native class (or of a class derived
// from it); null for any other object.
template <typename T>
T* native_cast(handle obj) {
    return native_class<T>::instance(obj);
}

}  // namespace qx
