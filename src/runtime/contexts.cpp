#include "qx/contexts.hpp"

namespace qx {

namespace {

object special_method(handle manager, const char* name) {
    handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
    object unbound = getattr_or_none(type, name);
    if (unbound.is_none()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw error();
    }
    descrgetfunc descr_get = Py_TYPE(unbound.ptr())->tp_descr_get;
    if (descr_get == nullptr) return unbound;
    return steal(descr_get(unbound.ptr(), manager.ptr(), type.ptr()));
}

}  // namespace

context::context(handle manager) {
    object enter = special_method(manager, "__enter__");
    exit_ = special_method(manager, "__exit__");
    value_ = enter();
}

context::~context() {
    if (!open_) return;
    // Only reached when the block was abandoned without close() or fail(),
    // such as a coroutine frame destroyed while suspended.
    open_ = false;
    PyObject* result = PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr);
    if (result == nullptr) {
        PyErr_WriteUnraisable(exit_.ptr());
    } else {
        Py_DECREF(result);
    }
}

void context::fail() {
    error err = current_error();
    open_ = false;
    bool swallowed;
    {
        handling scope(err);
        object trace = err.trace() ? err.trace() : none();
        swallowed = truthy(exit_(err.type(), err.value(), trace));
    }
    if (!swallowed) throw err;
}

void context::close() {
    if (!open_) return;
    open_ = false;
    exit_(none(), none(), none());
}

}  // namespace qx
