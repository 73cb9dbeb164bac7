#include "qx/calls.hpp"

#include <vector>

namespace qx {

namespace detail {

PyObject* make_keyword_names(const char* const* texts, std::size_t count) {
    std::vector<PyObject*> names;
    for (std::size_t i = 0; i < count; ++i) {
        if (texts[i] != nullptr) names.push_back(intern_or_throw(texts[i]));
    }
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (tuple == nullptr) throw py::error_already_set();
    for (std::size_t i = 0; i < names.size(); ++i) {
        Py_INCREF(names[i]);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), names[i]);
    }
    return tuple;  // kept for the process
}

object steal_unless_raised(PyObject* result, handle exception_type) {
    if (result != nullptr) return py::reinterpret_steal<object>(result);
    if (!PyErr_ExceptionMatches(exception_type.ptr())) throw py::error_already_set();
    PyErr_Clear();
    return object();
}

}  // namespace detail

object call_unpacked(handle fn, handle args, handle kwargs) {
    // An exact tuple and dict are what the interpreter's own unpacking hands
    // on unchanged: the call goes straight through, as a function's own
    // *args and **kwargs are passed on.
    if (PyTuple_CheckExact(args.ptr()) && PyDict_CheckExact(kwargs.ptr())) {
        return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
    }
    // Anything else goes through a one-line lambda compiled once, so that
    // the interpreter's own CALL_FUNCTION_EX unpacks it, with its errors.
    // Made under the interpreter lock without a C++ static guard: building
    // it runs Python code, which may let another thread in, and a guard
    // would then deadlock; two threads at most build it twice.
    static PyObject* call = nullptr;
    if (call == nullptr) {
        dict globals;
        globals["__builtins__"] = import("builtins");
        object code = steal(Py_CompileString("lambda __fn, __args, __kwargs: __fn(*__args, **__kwargs)", "<native>",
                                             Py_eval_input));
        object made = steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
        if (call == nullptr) call = made.release().ptr();
    }
    return handle(call)(fn, args, kwargs);
}

}  // namespace qx
