#include "qx/iteration.hpp"

#include "qx/compat.hpp"
#include "qx/names.hpp"
#include "qx/unwinding.hpp"

#include <string>
#include <unordered_map>

namespace qx {

object iterate(handle iterable) { return steal(PyObject_GetIter(iterable.ptr())); }

object next_item(handle it) {
    iternextfunc next = Py_TYPE(it.ptr())->tp_iternext;
    if (!compat::is_iterator_slot(next)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* item = unwind_boundary([&] { return next(it.ptr()); });
    if (item == nullptr) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw py::error_already_set();
            PyErr_Clear();
        }
        return object();
    }
    return py::reinterpret_steal<object>(item);
}

namespace detail {

object unpack_through_host(handle iterable, std::size_t count) {
    // One small function per number of targets, compiled on first need,
    // whose body is the assignment itself (`__0, __1 = __it`): the
    // interpreter's UNPACK_SEQUENCE gives its own errors.
    static std::unordered_map<std::size_t, PyObject*> unpackers;
    auto found = unpackers.find(count);
    if (found == unpackers.end()) {
        std::string targets;
        for (std::size_t i = 0; i < count; ++i) targets += "__" + std::to_string(i) + ", ";
        const std::string source = "def unpack(__it):\n    " + targets + "= __it\n    return " + targets + "\n";
        dict globals;
        globals["__builtins__"] = import("builtins");
        object code = steal(Py_CompileString(source.c_str(), "<native>", Py_file_input));
        steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
        object unpacker = globals["unpack"];
        found = unpackers.emplace(count, unpacker.release().ptr()).first;  // kept for the process
    }
    return steal(PyObject_CallOneArg(found->second, iterable.ptr()));
}

}  // namespace detail

list make_list(std::initializer_list<handle> items) {
    list made(items.size());
    Py_ssize_t i = 0;
    for (handle value : items) PyList_SET_ITEM(made.ptr(), i++, value.inc_ref().ptr());
    return made;
}

}  // namespace qx
