#include "qx/values.hpp"

#include "qx/compat.hpp"

#include <stdexcept>

namespace qx {

bool truthy(handle obj) {
    int answer = PyObject_IsTrue(obj.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}

bool equal(handle a, handle b) {
    int answer = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}

object eq(handle a, handle b) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

object gt(handle a, handle b) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)); }

object lt(handle a, handle b) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)); }

bool contains(handle container, handle item) {
    int answer = PySequence_Contains(container.ptr(), item.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}

str str_of(handle obj) { return py::reinterpret_steal<str>(steal(PyObject_Str(obj.ptr())).release()); }

str repr_of(handle obj) { return py::reinterpret_steal<str>(steal(PyObject_Repr(obj.ptr())).release()); }

str formatted(handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<str>(obj);
    return py::reinterpret_steal<str>(steal(PyObject_Format(obj.ptr(), nullptr)).release());
}

str concat(std::initializer_list<handle> texts) {
    PyObject* parts[16];
    if (texts.size() > 16) throw std::length_error("concat takes at most 16 texts");
    std::size_t count = 0;
    for (handle text : texts) parts[count++] = text.ptr();
    object empty = steal(PyUnicode_FromStringAndSize(nullptr, 0));
    object joined = steal(compat::join_texts(empty.ptr(), parts, static_cast<Py_ssize_t>(count)));
    return py::reinterpret_steal<str>(joined.release());
}

void require_declared_str(handle value, const char* parameter) {
    if (PyUnicode_CheckExact(value.ptr()) || is_none(value)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 PyUnicode_Type.tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace qx
