#include "qx/functions.hpp"

#include "qx/loading.hpp"

#include <structmember.h>

#include <cstring>
#include <string>
#include <unordered_map>

namespace qx {

param::param(const char* spelling) {
    std::string_view text(spelling);
    if (text == "*") {
        kind_ = param_kind::keyword_only_marker;
    } else if (text.substr(0, 2) == "**") {
        kind_ = param_kind::var_keyword;
        text.remove_prefix(2);
    } else if (text.substr(0, 1) == "*") {
        kind_ = param_kind::var_positional;
        text.remove_prefix(1);
    }
    name_ = std::string(text);
}

param param::operator=(object default_value) const {
    param with_default = *this;
    with_default.default_ = std::move(default_value);
    return with_default;
}

namespace detail {

std::size_t slot_count(param_list params) {
    std::size_t count = 0;
    for (const param& p : params) {
        if (p.kind() != param_kind::keyword_only_marker) ++count;
    }
    return count;
}

namespace {

struct slot_spec {
    PyObject* name;  // interned, kept for the process
    param_kind kind;
    object default_value;
};

struct function_impl {
    std::vector<slot_spec> slots;
    // What the twin is made from when it is made on first need.
    std::string name;
    std::vector<param> params;
    std::string module_name;
    Py_ssize_t positional = 0;  // leading positional-or-keyword slots
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    native_body body;
};

struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* shadow;     // Python function of the same signature: speaks the argument errors (null until needed, for closures)
    PyObject* signature;  // inspect.Signature, made on first request
    function_impl* impl;
};

function_object* as_function(PyObject* self) { return reinterpret_cast<function_object*>(self); }

object make_shadow(const char* name, const std::vector<param>& params, const std::string& module_name);

// The twin, made now if it was left for later: borrowed, or null with the
// error set.
PyObject* shadow_of(function_object* fn) {
    if (fn->shadow != nullptr) return fn->shadow;
    return guarded([&]() -> PyObject* {
        object shadow = make_shadow(fn->impl->name.c_str(), fn->impl->params, fn->impl->module_name);
        if (PyObject_SetAttrString(shadow.ptr(), "__qualname__", fn->qualname) < 0) throw error();
        fn->shadow = shadow ? shadow.release().ptr() : nullptr;
        return fn->shadow;
    });
}

// A call that does not bind goes to the shadow, so the interpreter itself
// words the TypeError.
PyObject* refuse_call(function_object* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* shadow = shadow_of(fn);
    if (shadow == nullptr) return nullptr;
    PyObject* result = PyObject_Vectorcall(shadow, args, nargsf, kwnames);
    if (result != nullptr) {
        Py_DECREF(result);
        PyErr_Format(PyExc_TypeError, "%U() got arguments it cannot bind", fn->qualname);
    }
    return nullptr;
}

Py_ssize_t find_keyword_slot(const function_impl& impl, PyObject* keyword) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(impl.slots.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (impl.slots[i].name == keyword) return i;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(impl.slots[i].name, keyword) == 0) return i;
    }
    return -1;
}

constexpr std::size_t inline_slots = 12;

PyObject* call_function(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    function_object* fn = as_function(callable);
    const function_impl& impl = *fn->impl;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const std::size_t count = impl.slots.size();

    // The common call: every parameter given by position, nothing variadic.
    if (kwnames == nullptr && static_cast<std::size_t>(nargs) == count && impl.positional == nargs) {
        return guarded([&]() -> PyObject* { return impl.body(args).release().ptr(); });
    }

    PyObject* inline_buffer[inline_slots];
    std::unique_ptr<PyObject*[]> heap_buffer;
    PyObject** slots = inline_buffer;
    if (count > inline_slots) {
        heap_buffer.reset(new PyObject*[count]);
        slots = heap_buffer.get();
    }
    for (std::size_t i = 0; i < count; ++i) slots[i] = nullptr;

    object extra_positional;  // owned *args tuple
    object extra_keywords;    // owned **kwargs dict

    if (nargs > impl.positional && impl.var_positional < 0) return refuse_call(fn, args, nargsf, kwnames);
    const Py_ssize_t direct = nargs < impl.positional ? nargs : impl.positional;
    for (Py_ssize_t i = 0; i < direct; ++i) slots[i] = args[i];
    if (impl.var_positional >= 0) {
        PyObject* rest = PyTuple_New(nargs - direct);
        if (rest == nullptr) return nullptr;
        for (Py_ssize_t i = direct; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(rest, i - direct, args[i]);
        }
        extra_positional = py::reinterpret_steal<object>(rest);
        slots[impl.var_positional] = rest;
    }
    if (impl.var_keyword >= 0) {
        PyObject* kw = PyDict_New();
        if (kw == nullptr) return nullptr;
        extra_keywords = py::reinterpret_steal<object>(kw);
        slots[impl.var_keyword] = kw;
    }
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            const Py_ssize_t at = find_keyword_slot(impl, keyword);
            const bool nameable = at >= 0 && (impl.slots[at].kind == param_kind::positional_or_keyword ||
                                              impl.slots[at].kind == param_kind::keyword_only);
            if (nameable) {
                if (slots[at] != nullptr) return refuse_call(fn, args, nargsf, kwnames);
                slots[at] = value;
            } else if (impl.var_keyword >= 0) {
                if (PyDict_SetItem(extra_keywords.ptr(), keyword, value) < 0) return nullptr;
            } else {
                return refuse_call(fn, args, nargsf, kwnames);
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i] != nullptr) continue;
        if (!impl.slots[i].default_value) return refuse_call(fn, args, nargsf, kwnames);
        slots[i] = impl.slots[i].default_value.ptr();
    }
    return guarded([&]() -> PyObject* { return impl.body(slots).release().ptr(); });
}

PyObject* function_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    function_object* fn = as_function(self);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->shadow);
    Py_VISIT(fn->signature);
    return 0;
}

int function_clear(PyObject* self) {
    function_object* fn = as_function(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->shadow);
    Py_CLEAR(fn->signature);
    return 0;
}

void function_dealloc(PyObject* self) {
    function_object* fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete fn->impl;
    fn->impl = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }

int set_text(PyObject** field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*field, value);
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_qualname_attr(PyObject* self, PyObject* value, void*) {
    function_object* fn = as_function(self);
    if (set_text(&fn->qualname, value, "__qualname__") < 0) return -1;
    if (fn->shadow == nullptr) return 0;  // made later, with this name
    return PyObject_SetAttrString(fn->shadow, "__qualname__", value);
}

PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }

int set_doc(PyObject* self, PyObject* value, void*) {
    PyObject* doc = value != nullptr ? value : Py_None;
    Py_INCREF(doc);
    Py_SETREF(as_function(self)->doc, doc);
    return 0;
}

PyObject* get_signature(PyObject* self, void*) {
    function_object* fn = as_function(self);
    if (fn->signature == nullptr) {
        return guarded([&]() -> PyObject* {
            PyObject* shadow = shadow_of(fn);
            if (shadow == nullptr) throw error();
            object signature = import("inspect").attr("signature")(handle(shadow));
            fn->signature = signature.inc_ref().ptr();
            return signature.release().ptr();
        });
    }
    return Py_NewRef(fn->signature);
}

PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname_attr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(function_object, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "native_function";
        t.tp_basicsize = sizeof(function_object);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_vectorcall_offset = offsetof(function_object, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_descr_get = function_get;
        t.tp_repr = function_repr;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_dealloc = function_dealloc;
        t.tp_getset = function_getset;
        t.tp_members = function_members;
        t.tp_methods = function_methods;
        t.tp_dictoffset = offsetof(function_object, dict);
        t.tp_weaklistoffset = offsetof(function_object, weakrefs);
        return t;
    }();
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw error();
        ready = true;
    }
    return &type;
}

// The plain Python twin of a native function: same name, parameters and
// defaults, and an empty body.
// The compiled definitions of the twins, by module and source.
std::unordered_map<std::string, PyObject*> compiled_twins;

object make_shadow(const char* name, const std::vector<param>& params, const std::string& module_name) {
    std::string source = "def ";
    source += name;
    source += "(";
    dict globals;
    globals["__name__"] = str(module_name);
    bool first = true;
    int default_index = 0;
    for (const param& p : params) {
        if (!first) source += ", ";
        first = false;
        switch (p.kind()) {
            case param_kind::keyword_only_marker: source += "*"; continue;
            case param_kind::var_positional: source += "*"; break;
            case param_kind::var_keyword: source += "**"; break;
            default: break;
        }
        source += p.name();
        if (p.has_default()) {
            std::string slot = "__default_" + std::to_string(default_index++);
            globals[str(slot)] = p.default_value();
            source += "=" + slot;
        }
    }
    source += "):\n    pass\n";
    // Functions made again and again with one declaration (the closures a
    // call builds) compile their twin once: the compiled definition is kept
    // for the process and run in fresh globals, which hold the defaults.
    const std::string key = module_name + '\n' + source;
    auto found = compiled_twins.find(key);
    if (found == compiled_twins.end()) {
        PyObject* code = Py_CompileString(source.c_str(), "<native>", Py_file_input);
        if (code == nullptr) throw error();
        found = compiled_twins.emplace(key, code).first;  // immortal for the process
    }
    steal(PyEval_EvalCode(found->second, globals.ptr(), globals.ptr()));
    // Taken out of its globals, so that the twin and its globals make no
    // cycle and go as soon as the function does.
    object shadow = globals[name];
    if (PyDict_DelItemString(globals.ptr(), name) < 0) throw error();
    return shadow;
}

}  // namespace

object make_function(const char* name, std::vector<param> params, native_body body, const char* doc, bool twin_on_need) {
    PyTypeObject* type = function_type();
    auto impl = std::make_unique<function_impl>();
    bool keyword_only = false;
    for (const param& p : params) {
        if (p.kind() == param_kind::keyword_only_marker) {
            keyword_only = true;
            continue;
        }
        slot_spec spec;
        spec.name = PyUnicode_InternFromString(p.name().c_str());
        if (spec.name == nullptr) throw error();
        spec.kind = p.kind();
        spec.default_value = p.default_value();
        const auto index = static_cast<Py_ssize_t>(impl->slots.size());
        switch (p.kind()) {
            case param_kind::var_positional:
                impl->var_positional = index;
                keyword_only = true;
                break;
            case param_kind::var_keyword: impl->var_keyword = index; break;
            default:
                if (keyword_only) {
                    spec.kind = param_kind::keyword_only;
                } else {
                    impl->positional = index + 1;
                }
        }
        impl->slots.push_back(std::move(spec));
    }
    impl->body = std::move(body);

    const std::string module_name = current_module_name();
    object shadow;
    if (twin_on_need) {
        impl->name = name;
        impl->params = std::move(params);
        impl->module_name = module_name;
    } else {
        shadow = make_shadow(name, params, module_name);
    }

    auto* fn = PyObject_GC_New(function_object, type);
    if (fn == nullptr) throw error();
    fn->vectorcall = call_function;
    fn->name = PyUnicode_FromString(name);
    fn->qualname = Py_NewRef(fn->name);
    fn->module = PyUnicode_FromString(module_name.c_str());
    fn->doc = doc != nullptr ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    fn->shadow = shadow.release().ptr();
    fn->signature = nullptr;
    fn->impl = impl.release();
    object result = py::reinterpret_steal<object>(reinterpret_cast<PyObject*>(fn));
    if (fn->name == nullptr || fn->module == nullptr || fn->doc == nullptr) throw error();
    PyObject_GC_Track(fn);
    return result;
}

}  // namespace detail

bool is_native_function(handle obj) { return Py_IS_TYPE(obj.ptr(), detail::function_type()); }

void set_qualname(handle function, const std::string& qualname) {
    if (PyObject_SetAttrString(function.ptr(), "__qualname__", str(qualname).ptr()) < 0) throw error();
}

void annotate(handle function, const dict& annotations) {
    if (!is_native_function(function)) raise(PyExc_TypeError, "annotate() expects a native function");
    detail::function_object* fn = detail::as_function(function.ptr());
    // The shadow answers inspect.signature; the function's own dict answers
    // `__annotations__`. A signature made before is made again.
    if (PyObject_SetAttrString(fn->shadow, "__annotations__", annotations.ptr()) < 0) throw error();
    if (PyObject_SetAttrString(function.ptr(), "__annotations__", annotations.ptr()) < 0) throw error();
    Py_CLEAR(fn->signature);
}

}  // namespace qx
