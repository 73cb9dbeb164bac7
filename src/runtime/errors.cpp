#include "qx/errors.hpp"

#include "qx/functions.hpp"

namespace qx {

void raise(handle exception_type, const std::string& message) {
    object text = steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    PyErr_SetObject(exception_type.ptr(), text.ptr());
    throw error();
}

void raise(handle exception_type, const char* message) { raise(exception_type, std::string(message)); }

void raise(handle exception_type, const str& message) {
    PyErr_SetObject(exception_type.ptr(), message.ptr());
    throw error();
}

void raise(handle exception_type, const tuple& args) {
    PyErr_SetObject(exception_type.ptr(), args.ptr());
    throw error();
}

void raise(handle exception) {
    if (PyExceptionInstance_Check(exception.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    } else if (PyExceptionClass_Check(exception.ptr())) {
        PyErr_SetNone(exception.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw error();
}

bool matches(const error& err, handle exception_type) {
    return PyErr_GivenExceptionMatches(err.type().ptr(), exception_type.ptr()) != 0;
}

namespace {

// The interpreter keeps a raised error's trace beside the error until an
// `except` clause catches it, and the frame that catches it has its entry
// in that trace; an error caught in native code gets the same here: its
// trace so far, with an entry for the native function that caught it in
// front. Only the exception object's `__traceback__` takes that entry: the
// error raised on from the handler carries the trace it came with, and the
// function adds its entry again as the error leaves it, as an error raised
// again with a bare `raise` gets its frame's entry once.
//
// That trace is the one the error travelled with, as an `except` clause sets
// `__traceback__`; but an error object that this function caught before
// keeps the trace it holds, so that one raised again and again does not
// pile up traces.
void attach_trace(const error& err) {
    PyObject* value = err.value().ptr();
    if (value == nullptr) return;
    PyObject* held = PyException_GetTraceback(value);
    PyObject* travelled = err.trace() && err.trace().ptr() != Py_None ? err.trace().ptr() : nullptr;
    PyObject* trace = travelled != nullptr && !detail::starts_in_running(held) ? travelled : held;
    PyObject* caught = detail::trace_in_running(trace);
    if (caught != nullptr && caught != held) PyException_SetTraceback(value, caught);
    Py_XDECREF(caught);
    Py_XDECREF(held);
}

}  // namespace

namespace detail {

object exception_object(const error& err) {
    attach_trace(err);
    return err.value();
}

}  // namespace detail

handling::handling(const error& err, std::nullptr_t) : previous_(PyErr_GetHandledException()) {
    // The error being handled carries its trace itself, as in an except
    // block, so that sys.exc_info() and logger.exception see it.
    attach_trace(err);
    PyErr_SetHandledException(err.value().ptr());
}

handling::~handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void restore(const error& err) noexcept {
    // Through the getters rather than error_already_set::restore(), which may
    // run only once per error: one error object may be raised more than once
    // (relayed to a consumer, raised again after clean-up).
    PyErr_Restore(err.type().inc_ref().ptr(), err.value().inc_ref().ptr(), err.trace().inc_ref().ptr());
}

error current_error() {
    try {
        // A forced unwind caught by a `catch (...)` is the thread being
        // ended, not failing: it parks here.
        unwind_boundary([] { throw; });
    } catch (error& err) {
        return err;
    } catch (...) {
        set_error_from_current_exception();
    }
    return error();
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (error& err) {
        restore(err);
    } catch (py::cast_error& err) {
        PyErr_SetString(PyExc_TypeError, err.what());
    } catch (py::builtin_exception& err) {
        err.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& err) {
        PyErr_SetString(PyExc_SystemError, err.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown error in native code");
    }
}

}  // namespace qx
