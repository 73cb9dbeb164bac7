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

write_batch::~write_batch() {
    for (std::size_t i = 0; i < count_; ++i) Py_DECREF(held_[i]);
}

void write_batch::set_item(handle mapping, handle key, handle value) {
    // Only a dict's replaced value can be held before the write: any other
    // mapping's write is its own code.
    if (!PyDict_CheckExact(mapping.ptr())) {
        if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw error();
        return;
    }
    PyObject* previous = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (previous == nullptr && PyErr_Occurred()) throw error();
    if (previous != nullptr) {
        if (count_ < most) {
            held_[count_++] = Py_NewRef(previous);
        } else {
            more_.push_back(borrow(previous));
        }
    }
    if (PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw error();
}

}  // namespace qx
