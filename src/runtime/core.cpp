#include "qx/core.hpp"

#include <cstdint>
#include <cstring>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace qx {

object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<object>(result);
}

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

object import(const char* dotted_name) { return import(interned(dotted_name)); }

object import_from(const char* dotted_name, const char* name) {
    object fromlist = steal(Py_BuildValue("(s)", name));
    object module = steal(PyImport_ImportModuleLevel(dotted_name, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // The statement itself: it may still find a submodule of that name, and
    // otherwise raises the interpreter's ImportError.
    dict scope;
    detail::run_as_host(std::string("from ") + dotted_name + " import " + name, scope, Py_file_input);
    return scope[name];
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

bool truthy(handle obj) {
    int answer = PyObject_IsTrue(obj.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}


std::string text_of(handle obj) { return py::str(obj).cast<std::string>(); }

str repr_of(handle obj) { return py::reinterpret_steal<str>(steal(PyObject_Repr(obj.ptr())).release()); }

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

object builtin(const char* name) {
    return import_from("builtins", name);
}

object call_unpacked(handle fn, handle args, handle kwargs) {
    // An exact tuple and dict are what the interpreter's own unpacking hands
    // on unchanged: the call goes straight through, as a function's own
    // *args and **kwargs are passed on.
    if (PyTuple_CheckExact(args.ptr()) && PyDict_CheckExact(kwargs.ptr())) {
        return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
    }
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

namespace {

// A class attribute that reads the same until the class changes: a plain
// value, or a static method's function. What the interpreter's own attribute
// specialisations do: the class's version tag changes with every change of
// the class or of a base, and tags are unique in the process, so an entry
// that names the class's current tag still holds. Only for classes whose
// metaclass is `type` itself, whose attributes cannot be shadowed by the
// metaclass's.
struct cached_class_attribute {
    PyTypeObject* type = nullptr;
    PyObject* name = nullptr;
    unsigned int version = 0;
    PyObject* value = nullptr;  // borrowed: the class holds it while its tag stands
};

cached_class_attribute class_attribute_cache[64];

cached_class_attribute& class_attribute_entry(PyObject* type, PyObject* name) {
    const auto key = (reinterpret_cast<std::uintptr_t>(type) >> 4) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4);
    return class_attribute_cache[key & 63];
}

object class_attribute(PyTypeObject* type, PyObject* name) {
    cached_class_attribute& entry = class_attribute_entry(reinterpret_cast<PyObject*>(type), name);
    const bool valid = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
    if (valid && entry.type == type && entry.name == name && entry.version == type->tp_version_tag) {
        return borrow(entry.value);
    }
    object value = steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name));
    PyObject* raw = _PyType_Lookup(type, name);
    if (raw == nullptr || (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0 ||
        _PyType_Lookup(&PyType_Type, name) != nullptr) {
        return value;
    }
    const bool plain = raw == value.ptr() && Py_TYPE(raw)->tp_descr_get == nullptr;
    const bool static_function = Py_IS_TYPE(raw, &PyStaticMethod_Type);
    if (plain || static_function) entry = {type, name, type->tp_version_tag, value.ptr()};
    return value;
}

}  // namespace

object attr(handle obj, handle name) {
    if (PyType_CheckExact(obj.ptr())) return class_attribute(reinterpret_cast<PyTypeObject*>(obj.ptr()), name.ptr());
    if (PyModule_CheckExact(obj.ptr())) {
        if (object member = detail::member_of_module(obj, name)) return member;
    }
    return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

namespace detail {
object attribute_of_class(handle cls, handle name) {
    return class_attribute(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
}

object member_of_module(handle module, handle name) {
    // A name of the module type itself (`__dict__`, `__class__`, ...) is the
    // type's to answer; a missing one goes the general way (`__getattr__`,
    // the AttributeError text).
    if (_PyType_Lookup(&PyModule_Type, name.ptr()) != nullptr) return object();
    PyObject* names = PyModule_GetDict(module.ptr());
    if (names == nullptr) return object();
    PyObject* value = PyDict_GetItemWithError(names, name.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value != nullptr ? borrow(value) : object();
}
}  // namespace detail

void set_attr(handle obj, handle name, handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// A plain dict is read and written directly, as the interpreter's own
// subscript specialisations do; a missing key, and every other mapping, go
// the general way (KeyError, __missing__, __getitem__).
object item(handle obj, handle key) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (value != nullptr) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

object get_or_none(handle mapping, handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value != nullptr) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return none();
    }
    return call_method(mapping, "get"_n, key);
}

void set_item(handle obj, handle key, handle value) {
    const int done = PyDict_CheckExact(obj.ptr()) ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                                                  : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
    if (done < 0) throw py::error_already_set();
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


object eq(handle a, handle b) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

object gt(handle a, handle b) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)); }

object lt(handle a, handle b) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)); }


void require_declared_str(handle value, const char* parameter) {
    if (PyUnicode_CheckExact(value.ptr()) || is_none(value)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 PyUnicode_Type.tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

void del_attr(handle obj, handle name) {
    if (PyObject_DelAttr(obj.ptr(), name.ptr()) < 0) throw py::error_already_set();
}

object getattr_or_none(handle obj, handle name) { return getattr_or(obj, name, none()); }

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

namespace detail {
object steal_unless_raised(PyObject* result, handle exception_type) {
    if (result != nullptr) return py::reinterpret_steal<object>(result);
    if (!PyErr_ExceptionMatches(exception_type.ptr())) throw py::error_already_set();
    PyErr_Clear();
    return object();
}
}  // namespace detail

str str_of(handle obj) { return py::reinterpret_steal<str>(steal(PyObject_Str(obj.ptr())).release()); }

str formatted(handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<str>(obj);
    return py::reinterpret_steal<str>(steal(PyObject_Format(obj.ptr(), nullptr)).release());
}

str concat(std::initializer_list<handle> texts) {
    PyObject* parts[16];
    if (texts.size() > 16) throw std::length_error("concat takes at most 16 texts");
    std::size_t count = 0;
    for (handle text : texts) parts[count++] = text.ptr();
    object empty = steal(PyUnicode_FromStringAndSize(nullptr, 0));
    object joined = steal(_PyUnicode_JoinArray(empty.ptr(), parts, static_cast<Py_ssize_t>(count)));
    return py::reinterpret_steal<str>(joined.release());
}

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

object loaded_module(handle dotted_name) {
    PyObject* module = PyImport_GetModule(dotted_name.ptr());
    if (module == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (module == Py_None) {
        Py_DECREF(module);
        return object();
    }
    return py::reinterpret_steal<object>(module);
}

}  // namespace qx
