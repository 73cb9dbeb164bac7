#include "qx/core.hpp"

#include <cstring>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace qx {

object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<object>(result);
}

object import(const char* dotted_name) {
    return steal(PyImport_ImportModule(dotted_name));
}

object import_from(const char* dotted_name, const char* name) {
    object fromlist = steal(Py_BuildValue("(s)", name));
    object module = steal(PyImport_ImportModuleLevel(dotted_name, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, dotted_name);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<object>(value);
}

namespace detail {
PyObject* intern_or_throw(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;  // kept for the process
}
}  // namespace detail

handle interned(const char* text) {
    // Keyed by the text's address, as callers mostly pass literals; the
    // stored name is checked against the text, so a pointer reused for
    // another text still gets its own name. The table only grows by the
    // handful of names the modules use, and is used under the interpreter
    // lock.
    static std::unordered_map<const char*, PyObject*> table;
    auto found = table.find(text);
    if (found != table.end() && std::strcmp(PyUnicode_AsUTF8(found->second), text) == 0) return found->second;
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    table.insert_or_assign(text, name);  // kept for the process
    return name;
}

object getattr_or_none(handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return none();
    }
    return py::reinterpret_steal<object>(value);
}

bool truthy(handle obj) {
    int answer = PyObject_IsTrue(obj.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}

bool is_none(handle obj) { return obj.ptr() == Py_None; }

std::string text_of(handle obj) { return py::str(obj).cast<std::string>(); }

std::string repr_of(handle obj) { return py::repr(obj).cast<std::string>(); }

bool equal(handle a, handle b) {
    int answer = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}

bool contains(handle container, handle item) {
    int answer = PySequence_Contains(container.ptr(), item.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}

object iterate(handle iterable) { return steal(PyObject_GetIter(iterable.ptr())); }

object next_item(handle it) {
    iternextfunc next = Py_TYPE(it.ptr())->tp_iternext;
    if (next == nullptr || next == &_PyObject_NextNotImplemented) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* item = next(it.ptr());
    if (item == nullptr) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw py::error_already_set();
            PyErr_Clear();
        }
        return object();
    }
    return py::reinterpret_steal<object>(item);
}

object builtin(const char* name) {
    return import_from("builtins", name);
}

object call_unpacked(handle fn, handle args, handle kwargs) {
    // The interpreter's CALL_FUNCTION_EX, reached through a one-line lambda.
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

object unpack_through_host(handle iterable, std::size_t count) {
    // One small function per number of targets, whose body is the
    // assignment itself: `__0, __1 = __it`.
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

object attr(handle obj, handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

void set_attr(handle obj, handle name, handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

object item(handle obj, handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

void set_item(handle obj, handle key, handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void del_item(handle obj, handle key) {
    if (PyObject_DelItem(obj.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

bool has_attr(handle obj, handle name) {
    PyObject* value = nullptr;
    const int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
    if (found < 0) throw py::error_already_set();
    Py_XDECREF(value);
    return found != 0;
}

bool isinstance(handle obj, handle cls) {
    const int answer = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}

Py_ssize_t len(handle obj) {
    const Py_ssize_t size = PyObject_Size(obj.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

list make_list(std::initializer_list<handle> items) {
    list made(items.size());
    Py_ssize_t i = 0;
    for (handle value : items) PyList_SET_ITEM(made.ptr(), i++, value.inc_ref().ptr());
    return made;
}

object getattr_or(handle obj, handle name, handle fallback) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
    return value != nullptr ? steal(value) : borrow(fallback);
}

bool identical(handle a, handle b) { return a.ptr() == b.ptr(); }

}  // namespace qx
