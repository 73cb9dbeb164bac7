#include "qx/loading.hpp"

#include "qx/names.hpp"

#include <cstdint>
#include <cstring>

namespace qx {

std::string module_ref::name() const { return module_.attr("__name__").cast<std::string>(); }

void module_ref::set(const char* name, handle value) const {
    if (PyObject_SetAttrString(module_.ptr(), name, value.ptr()) < 0) throw error();
}

object module_ref::from_import(const char* dotted_name, const char* name, const char* alias) const {
    object value = qx::import_from(dotted_name, name);
    set(alias != nullptr ? alias : name, value);
    return value;
}

object module_ref::import_module(const char* dotted_name, const char* alias) const {
    object imported = qx::import(dotted_name);
    if (alias != nullptr) {
        set(alias, imported);
        return imported;
    }
    const std::string_view full(dotted_name);
    const std::string top(full.substr(0, full.find('.')));
    set(top.c_str(), qx::import(top.c_str()));
    return imported;
}

namespace {

// One module per shared library and per process.
module_body the_body = nullptr;
PyObject* the_module = nullptr;  // owned while the module exists
bool body_has_run = false;
int64_t the_interpreter = -1;
std::string the_name;

// Written against the interpreter this module was compiled for; any other
// minor version still loads, after saying so.
const char* compiled = "";

int warn_on_version_change(const char* module_name) {
    const char* running_full = Py_GetVersion();
    std::string running(running_full, std::strcspn(running_full, " "));
    const std::size_t second_dot = running.find('.', running.find('.') + 1);
    const std::string running_minor = running.substr(0, second_dot);
    if (running_minor == compiled) return 0;
    return PyErr_WarnFormat(nullptr, 1, "compiletime version %s of module '%.100s' does not match runtime version %s",
                            compiled, module_name, running_minor.c_str());
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return nullptr;
    if (the_interpreter == -1) {
        the_interpreter = interpreter;
    } else if (the_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (the_module != nullptr) return Py_NewRef(the_module);

    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    const char* name_text = PyUnicode_AsUTF8(name);
    if (name_text == nullptr || warn_on_version_change(name_text) < 0) {
        Py_DECREF(name);
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) return nullptr;
    the_module = Py_NewRef(module);
    body_has_run = false;
    return module;
}

int exec_module(PyObject* module) {
    if (body_has_run) return 0;
    try {
        the_name = borrow(module).attr("__name__").cast<std::string>();
        detail::module_namespace = reinterpret_cast<PyDictObject*>(PyModule_GetDict(module));
        module_ref ref(module);
        the_body(ref);
        body_has_run = true;
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        detail::module_namespace = nullptr;
        Py_CLEAR(the_module);
        return -1;
    }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "native",  // the real name comes from the import's module spec
    nullptr,
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const std::string& current_module_name() { return the_name; }

namespace detail {

PyObject* define_module(module_body body, const char* compiled_version) {
    the_body = body;
    compiled = compiled_version;
    return PyModuleDef_Init(&definition);
}

}  // namespace detail

}  // namespace qx
