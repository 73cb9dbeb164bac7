#include "qx/objects.hpp"

#include <cstring>

namespace qx {

object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<object>(result);
}

namespace detail {

PyTypeObject* type_from_spec(PyType_Spec& spec) {
    auto* type = reinterpret_cast<PyTypeObject*>(steal(PyType_FromSpec(&spec)).release().ptr());
    // The spec's dotted name sets `__module__`; the texts take the rest, as
    // a class statement's type has it.
    const char* dot = std::strrchr(spec.name, '.');
    if (dot != nullptr) type->tp_name = dot + 1;
    return type;
}

}  // namespace detail

}  // namespace qx
