#include "qx/mappings.hpp"

namespace qx {

void spread_into(const dict& target, handle mapping) {
    if (PyDict_Update(target.ptr(), mapping.ptr()) == 0) return;
    // As the interpreter's own unpacking does: a value without keys() is not
    // a mapping.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(mapping.ptr())->tp_name);
    }
    throw error();
}

}  // namespace qx
