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

#include "qx/loading.hpp"

#include <vector>

namespace qx {

class class_builder {
public:
    class_builder(const module_ref& m, const char* name, std::initializer_list<handle> bases = {},
                  const char* doc = nullptr);

    // A method: def name(self, ...)
    template <typename F>
    class_builder& def(const char* name, param_list params, F&& body, const char* doc = nullptr) {
        return member(name, method(name, params, std::forward<F>(body), doc));
    }

    // @classmethod
    template <typename F>
    class_builder& def_classmethod(const char* name, param_list params, F&& body, const char* doc = nullptr) {
        return member(name, builtin("classmethod")(method(name, params, std::forward<F>(body), doc)));
    }

    // @staticmethod
    template <typename F>
    class_builder& def_staticmethod(const char* name, param_list params, F&& body, const char* doc = nullptr) {
        return member(name, builtin("staticmethod")(method(name, params, std::forward<F>(body), doc)));
    }

    // @property (read-only): the getter takes `self`.
    template <typename F>
    class_builder& property(const char* name, F&& getter, const char* doc = nullptr) {
        return member(name, builtin("property")(method(name, {"self"}, std::forward<F>(getter), doc)));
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

private:
    template <object (*Next)(handle)>
    static PyObject* next_slot(PyObject* self) noexcept {
        return guarded([self]() -> PyObject* {
            object value = Next(handle(self));
            return value ? value.release().ptr() : nullptr;
        });
    }

    template <typename F>
    object method(const char* name, param_list params, F&& body, const char* doc) {
        object fn = function(name, params, std::forward<F>(body), doc);
        set_qualname(fn, qualname_ + "." + name);
        return fn;
    }

    const module_ref& module_;
    std::string name_;
    std::string qualname_;
    tuple bases_;
    std::vector<std::pair<std::string, object>> members_;
    std::vector<void (*)(PyTypeObject*)> slot_setters_;
};

// A `__slots__` attribute of a class, read and written by native code at its
// fixed place in the instance: for the attributes a class's methods use on
// every call. Python code still sees an ordinary attribute.
class slot_field {
public:
    slot_field() = default;
    slot_field(handle cls, const char* name);

    // getattr(obj, name); `obj` must be an instance of the class.
    handle get(handle obj) const;
    void set(handle obj, handle value) const;

private:
    Py_ssize_t offset_ = 0;
    const char* name_ = "";
};

// The struct behind a native type: a Python object header and object fields.
struct native_object : PyObject {};

namespace detail {

// What a native type is made of, apart from its struct's field accessors.
struct native_type_parts {
    std::string module;
    std::string name;
    std::string doc;
    Py_ssize_t basicsize = 0;
    std::vector<PyGetSetDef> getset;  // ends with the sentinel
    std::vector<std::pair<std::string, object>> members;
    destructor dealloc = nullptr;
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

object make_native_type(native_type_parts& parts);
object alloc_native(handle type);
PyObject* missing_field(PyObject* self, const char* name);

}  // namespace detail

template <typename T>
class native_class {
    static_assert(std::is_base_of_v<native_object, T>, "a native class's struct derives from qx::native_object");

    struct field_entry {
        std::string name;
        object T::*member;
    };
    // One native class per struct: its fields serve the type's slots.
    static inline std::vector<field_entry>* fields_ = nullptr;
    static inline PyTypeObject* type_ = nullptr;

    // Instances of the exact type are recycled, as the interpreter does for
    // its own small objects: the hot records come and go by the million.
    static constexpr std::size_t free_list_capacity = 256;
    static inline std::vector<PyObject*>* free_list_ = nullptr;

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        for (const field_entry& field : *fields_) Py_VISIT((static_cast<T*>(self)->*field.member).ptr());
        return 0;
    }
    static int clear(PyObject* self) {
        for (const field_entry& field : *fields_) object released = std::move(static_cast<T*>(self)->*field.member);
        return 0;
    }
    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        clear(self);
        if (type == type_ && free_list_->size() < free_list_capacity) {
            free_list_->push_back(self);  // fields are all unset again
        } else {
            type->tp_free(self);
        }
        Py_DECREF(type);
    }
    static PyObject* get(PyObject* self, void* closure) {
        auto* field = static_cast<field_entry*>(closure);
        object& value = static_cast<T*>(self)->*field->member;
        if (!value) return detail::missing_field(self, field->name.c_str());
        return value.inc_ref().ptr();
    }
    static int set(PyObject* self, PyObject* value, void* closure) {
        auto* field = static_cast<field_entry*>(closure);
        object& slot = static_cast<T*>(self)->*field->member;
        if (value == nullptr && !slot) {
            detail::missing_field(self, field->name.c_str());
            return -1;
        }
        slot = value != nullptr ? borrow(value) : object();
        return 0;
    }

public:
    native_class(const module_ref& m, const char* name, const char* doc = nullptr) {
        if (fields_ != nullptr) throw std::logic_error("one native class per struct");
        fields_ = new std::vector<field_entry>();
        parts_.module = m.name();
        parts_.name = name;
        parts_.doc = doc != nullptr ? doc : "";
        parts_.basicsize = sizeof(T);
        parts_.dealloc = dealloc;
        parts_.traverse = traverse;
        parts_.clear = clear;
    }

    // The object field `T::*field` as the attribute `name`.
    native_class& field(const char* name, object T::*member) {
        fields_->push_back({name, member});
        return *this;
    }

    template <typename F>
    native_class& def(const char* name, param_list params, F&& body, const char* doc = nullptr) {
        object fn = function(name, params, std::forward<F>(body), doc);
        set_qualname(fn, parts_.name + "." + name);
        parts_.members.emplace_back(name, std::move(fn));
        return *this;
    }

    object create(const module_ref& m) {
        for (field_entry& field : *fields_) {
            parts_.getset.push_back({field.name.c_str(), get, set, nullptr, &field});
        }
        parts_.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        object type = detail::make_native_type(parts_);
        type_ = reinterpret_cast<PyTypeObject*>(type.ptr());
        free_list_ = new std::vector<PyObject*>();
        free_list_->reserve(free_list_capacity);
        m.set(parts_.name.c_str(), type);
        return type;
    }

    // A new instance with every field unset, made without calling __init__.
    static T* allocate(handle type, object& owner) {
        auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
        if (t == type_ && !free_list_->empty()) {
            PyObject* recycled = free_list_->back();
            free_list_->pop_back();
            PyObject_Init(recycled, t);
            PyObject_GC_Track(recycled);
            owner = py::reinterpret_steal<object>(recycled);
        } else {
            owner = detail::alloc_native(type);
        }
        return static_cast<T*>(owner.ptr());
    }

private:
    // Lives as long as the type, which points into it.
    detail::native_type_parts& parts_ = *new detail::native_type_parts();
};

// The struct behind an instance of a native class.
template <typename T>
T* native_cast(handle obj) {
    return static_cast<T*>(obj.ptr());
}

}  // namespace qx
