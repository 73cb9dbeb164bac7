#include "qx/attributes.hpp"

#include "qx/calls.hpp"
#include "qx/compat.hpp"
#include "qx/names.hpp"

#include <cstdint>

namespace qx {

namespace {

// A class attribute that reads the same until the class changes: a plain
// value, or a static method's function. What the interpreter's own attribute
// specialisations do: the class's version tag changes with every change of
// the class or of a base, and tags are unique in the process, so an entry
// that names the class's current tag still holds. Only for classes whose
// metaclass is `type` itself, whose attributes cannot be shadowed by the
// metaclass's.
struct cached_class_attribute {
    PyTypeObject* type = nullptr;
    PyObject* name = nullptr;
    unsigned int version = 0;
    PyObject* value = nullptr;  // borrowed: the class holds it while its tag stands
};

cached_class_attribute class_attribute_cache[64];

cached_class_attribute& class_attribute_entry(PyObject* type, PyObject* name) {
    const auto key = (reinterpret_cast<std::uintptr_t>(type) >> 4) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4);
    return class_attribute_cache[key & 63];
}

object class_attribute(PyTypeObject* type, PyObject* name) {
    cached_class_attribute& entry = class_attribute_entry(reinterpret_cast<PyObject*>(type), name);
    const unsigned int version = compat::type_version(type);
    if (version != 0 && entry.type == type && entry.name == name && entry.version == version) {
        return borrow(entry.value);
    }
    object value = steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name));
    PyObject* raw = compat::type_lookup(type, name);
    const unsigned int looked_up = compat::type_version(type);
    if (raw == nullptr || looked_up == 0 || compat::type_lookup(&PyType_Type, name) != nullptr) return value;
    const bool plain = raw == value.ptr() && Py_TYPE(raw)->tp_descr_get == nullptr;
    const bool static_function = Py_IS_TYPE(raw, &PyStaticMethod_Type);
    if (plain || static_function) entry = {type, name, looked_up, value.ptr()};
    return value;
}

}  // namespace

object attr(handle obj, handle name) {
    if (PyType_CheckExact(obj.ptr())) return class_attribute(reinterpret_cast<PyTypeObject*>(obj.ptr()), name.ptr());
    if (PyModule_CheckExact(obj.ptr())) {
        if (object member = detail::member_of_module(obj, name)) return member;
    }
    return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

namespace detail {

object attribute_of_class(handle cls, handle name) {
    return class_attribute(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
}

object member_of_module(handle module, handle name) {
    // A name of the module type itself (`__dict__`, `__class__`, ...) is the
    // type's to answer; a missing one goes the general way (`__getattr__`,
    // the AttributeError text).
    if (compat::type_lookup(&PyModule_Type, name.ptr()) != nullptr) return object();
    PyObject* names = PyModule_GetDict(module.ptr());
    if (names == nullptr) return object();
    PyObject* value = PyDict_GetItemWithError(names, name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value != nullptr ? borrow(value) : object();
}

}  // namespace detail

void set_attr(handle obj, handle name, handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void del_attr(handle obj, handle name) {
    if (PyObject_DelAttr(obj.ptr(), name.ptr()) < 0) throw py::error_already_set();
}

bool has_attr(handle obj, handle name) {
    PyObject* value = nullptr;
    const int found = compat::lookup_attr(obj.ptr(), name.ptr(), &value);
    if (found < 0) throw py::error_already_set();
    Py_XDECREF(value);
    return found != 0;
}

object getattr_or(handle obj, handle name, handle fallback) {
    PyObject* value = nullptr;
    if (compat::lookup_attr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
    return value != nullptr ? steal(value) : borrow(fallback);
}

object getattr_or_none(handle obj, handle name) { return getattr_or(obj, name, none()); }

// A plain dict is read and written directly, as the interpreter's own
// subscript specialisations do; a missing key, and every other mapping, go
// the general way (KeyError, __missing__, __getitem__).
object item(handle obj, handle key) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (value != nullptr) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

void set_item(handle obj, handle key, handle value) {
    const int done = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                                  : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (done < 0) throw py::error_already_set();
}

void del_item(handle obj, handle key) {
    if (PyObject_DelItem(obj.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

object get_or_none(handle mapping, handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value != nullptr) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return none();
    }
    return call_method(mapping, "get"_n, key);
}

}  // namespace qx
