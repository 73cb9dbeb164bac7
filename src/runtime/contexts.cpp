#include "qx/contexts.hpp"

#include "qx/calls.hpp"
#include "qx/compat.hpp"
#include "qx/names.hpp"
#include "qx/values.hpp"

namespace qx {

namespace {

[[noreturn]] void not_a_manager(PyObject* manager) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(manager)->tp_name);
    throw error();
}

// The manager's special method as the `with` statement finds it: on the
// type, never the instance. A function or method descriptor is kept unbound
// (`bound` stays false) and called with the manager first, as the
// interpreter calls methods, which gives the same call as binding it;
// anything else goes through its own `__get__`.
object special_method(PyObject* manager, PyObject* name, bool& bound) {
    PyTypeObject* type = Py_TYPE(manager);
    PyObject* found = compat::type_lookup(type, name);  // borrowed; sets no error
    if (found == nullptr) not_a_manager(manager);
    object unbound = borrow(found);
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        bound = false;
        return unbound;
    }
    bound = true;
    descrgetfunc descr_get = Py_TYPE(found)->tp_descr_get;
    if (descr_get == nullptr) return unbound;
    return steal(descr_get(found, manager, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

context::context(handle manager) {
    bool enter_bound;
    bool exit_bound;
    object enter = special_method(manager.ptr(), "__enter__"_n.ptr(), enter_bound);
    exit_ = special_method(manager.ptr(), "__exit__"_n.ptr(), exit_bound);
    if (!exit_bound) manager_ = borrow(manager);
    PyObject* self = manager.ptr();
    value_ = enter_bound ? steal(PyObject_CallNoArgs(enter.ptr())) : steal(PyObject_CallOneArg(enter.ptr(), self));
}

PyObject* context::call_exit(PyObject* type, PyObject* value, PyObject* trace) {
    PyObject* argv[] = {nullptr, manager_.ptr(), type, value, trace};
    return manager_ ? PyObject_Vectorcall(exit_.ptr(), argv + 1, 4, nullptr)
                    : PyObject_Vectorcall(exit_.ptr(), argv + 2, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

context::~context() {
    if (!open_) return;
    // Only reached when the block was abandoned without close() or fail(),
    // such as a coroutine frame destroyed while suspended.
    open_ = false;
    PyObject* result = call_exit(Py_None, Py_None, Py_None);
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
        swallowed = truthy(steal(call_exit(err.type().ptr(), err.value().ptr(), trace.ptr())));
    }
    if (!swallowed) throw err;
}

void context::close() {
    if (!open_) return;
    open_ = false;
    steal(call_exit(Py_None, Py_None, Py_None));
}

}  // namespace qx
