#include "qx/names.hpp"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace qx {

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

namespace detail {

object run_as_host(const std::string& source, handle globals, int start) {
    object code = steal(Py_CompileString(source.c_str(), "<string>", start));
    PyObject* result = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
    if (result == nullptr) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (value != nullptr) PyException_SetTraceback(value, Py_None);
        Py_XDECREF(trace);
        PyErr_Restore(type, value, nullptr);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<object>(result);
}

}  // namespace detail

namespace {

// name in the module's namespace, else in the builtins; NameError otherwise.
// Borrowed from whichever holds it; `found_in_module` says which.
PyObject* lookup_global(PyObject* globals, handle name, bool& found_in_module) {
    PyObject* value = PyDict_GetItemWithError(globals, name.ptr());
    found_in_module = value != nullptr;
    if (value != nullptr) return value;
    if (PyErr_Occurred()) throw py::error_already_set();
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // The name itself, evaluated by the interpreter in the module's
        // namespace, raises the host's NameError (its text and its `name`).
        detail::run_as_host(PyUnicode_AsUTF8(name.ptr()), globals, Py_eval_input);
        throw std::logic_error("a global that is missing was found by the interpreter");
    }
    return value;
}

}  // namespace

object global(handle name) {
    if (detail::module_namespace == nullptr) throw std::logic_error("global() before the module exists");
    bool found_in_module = false;
    return borrow(lookup_global(reinterpret_cast<PyObject*>(detail::module_namespace), name, found_in_module));
}

namespace detail {

PyDictObject* module_namespace = nullptr;

object global_slow(const literal_name& name) {
    if (module_namespace == nullptr) throw std::logic_error("global() before the module exists");
    bool found_in_module = false;
    PyObject* value = lookup_global(reinterpret_cast<PyObject*>(module_namespace), name, found_in_module);
    // A name found in the builtins is looked up again next time: the
    // module's namespace may gain it, and the builtins have no version here.
    if (found_in_module) name.slot() = {compat::dict_version(module_namespace), value};
    return borrow(value);
}

}  // namespace detail

object builtin(const char* name) { return import_from("builtins", name); }

namespace {

// The interpreter's own `__import__`, as the builtins held it when first
// asked; a replacement installed by Python code is honoured.
PyObject* original_import_function() {
    static PyObject* original = nullptr;
    if (original == nullptr) {
        original = PyDict_GetItemWithError(PyEval_GetBuiltins(), interned("__import__").ptr());
        Py_XINCREF(original);  // kept for the process
    }
    return original;
}

}  // namespace

object import(handle dotted_name) {
    // The interpreter's IMPORT_NAME fast path: a module already in
    // sys.modules, fully initialised (PyImport_GetModule waits for one being
    // imported by another thread), is taken from there without the import
    // machinery, unless Python code replaced `__import__`.
    PyObject* current = PyDict_GetItemWithError(PyEval_GetBuiltins(), "__import__"_n.ptr());
    if (current != nullptr && current == original_import_function()) {
        PyObject* module = PyImport_GetModule(dotted_name.ptr());
        if (module != nullptr && module != Py_None) return steal(module);
        Py_XDECREF(module);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return steal(PyImport_Import(dotted_name.ptr()));
}

object import(const char* dotted_name) { return import(interned(dotted_name)); }

object loaded_module(handle dotted_name) {
    PyObject* module = PyImport_GetModule(dotted_name.ptr());
    if (module == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (module == Py_None) {
        Py_DECREF(module);
        return object();
    }
    return py::reinterpret_steal<object>(module);
}

object import_from(const char* dotted_name, const char* name) {
    object fromlist = steal(Py_BuildValue("(s)", name));
    object module = steal(PyImport_ImportModuleLevel(dotted_name, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // The statement itself, compiled now (the name is known only here): it
    // may still find a submodule of that name, and otherwise raises the
    // interpreter's ImportError.
    dict scope;
    detail::run_as_host(std::string("from ") + dotted_name + " import " + name, scope, Py_file_input);
    return scope[name];
}

}  // namespace qx
