#include "qx/functions.hpp"

#include "qx/attributes.hpp"
#include "qx/calls.hpp"
#include "qx/compat.hpp"
#include "qx/loading.hpp"
#include "qx/names.hpp"
#include "qx/values.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstring>
#include <string>
#include <unordered_map>

namespace qx {

param::param(const char* spelling) : name_(spelling) {
    if (spelling[0] != '*') return;
    if (spelling[1] == '\0') {
        kind_ = param_kind::keyword_only_marker;
        name_ = spelling + 1;
    } else if (spelling[1] == '*') {
        kind_ = param_kind::var_keyword;
        name_ = spelling + 2;
    } else {
        kind_ = param_kind::var_positional;
        name_ = spelling + 1;
    }
}

param param::operator=(object default_value) const {
    param with_default = *this;
    with_default.default_ = std::move(default_value);
    return with_default;
}

namespace detail {

constinit thread_local running_state running_now;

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
    explicit function_impl(native_body run) : body(std::move(run)) {}

    std::vector<slot_spec> slots;
    // What the twin is made from when it is made on first need.
    std::string name;
    std::vector<param> params;
    std::string module_name;
    Py_ssize_t positional = 0;  // leading positional-or-keyword slots
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    bool generator_function = false;
    // The declaration in the module's source, and the code object that names
    // it in tracebacks and profiles (one of the process-wide table, made on
    // first need).
    const char* file = nullptr;
    int line = 0;
    PyObject* trace_code = nullptr;
    native_body body;
    // The qualnames of the closures its body makes, made once: "<qualname
    // of this function>.<locals>.<name>", for the qualname it had then.
    PyObject* nested_base = nullptr;
    std::vector<std::pair<std::string, PyObject*>> nested;
};

struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Py_ssize_t positional_arity;  // the slot count, when every slot is positional-or-keyword; else -1
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* twin;         // Python function of the same signature: speaks the argument errors (null until needed, for closures)
    PyObject* signature;    // inspect.Signature, made on first request
    PyObject* globals;      // the namespace of the module that made the function
    PyObject* annotations;  // dict, null until asked for or given
    PyObject* front_fn;     // bound by bind_front, with front_arg: null otherwise
    PyObject* front_arg;
    function_impl* impl;
};

// Keeps the address of this thread's slot, which costs a call to find even
// through TLS descriptors: the empty asm hides where the address came from,
// so the compiler keeps it in a register across the body instead of finding
// it again (without it, bench: collections and subprocesses'
// cancelable_sequence run 5 to 20% slower).
class running_scope {
public:
    explicit running_scope(PyObject* fn) noexcept : slot_(&running_now.function) {
        asm("" : "+r"(slot_));
        previous_ = *slot_;
        *slot_ = fn;
    }
    ~running_scope() { *slot_ = previous_; }
    running_scope(const running_scope&) = delete;
    running_scope& operator=(const running_scope&) = delete;

private:
    PyObject** slot_;
    PyObject* previous_;
};

function_object* as_function(PyObject* self) { return reinterpret_cast<function_object*>(self); }

object make_twin(const char* name, const std::vector<param>& params, const std::string& module_name,
                 bool generator_function);

// The twin, made now if it was left for later: borrowed, or null with the
// error set.
PyObject* twin_of(function_object* fn) {
    if (fn->twin != nullptr) return fn->twin;
    return guarded([&]() -> PyObject* {
        const function_impl& impl = *fn->impl;
        object twin = make_twin(impl.name.c_str(), impl.params, impl.module_name, impl.generator_function);
        if (PyObject_SetAttrString(twin.ptr(), "__qualname__", fn->qualname) < 0) throw error();
        if (fn->annotations != nullptr && PyObject_SetAttrString(twin.ptr(), "__annotations__", fn->annotations) < 0) {
            throw error();
        }
        fn->twin = twin.release().ptr();
        return fn->twin;
    });
}

// A call that does not bind goes to the twin, so the interpreter itself
// words the TypeError.
PyObject* refuse_call(function_object* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* twin = twin_of(fn);
    if (twin == nullptr) return nullptr;
    PyObject* result = PyObject_Vectorcall(twin, args, nargsf, kwnames);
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

// The code objects that stand for native functions in tracebacks and
// profiles, by declaration and name: kept for the process, so that the
// closures of one declaration share one code, as those of a nested `def`
// do (cProfile keys its rows by code). Its file and first line are the
// declaration's, so that `linecache` shows that line of the module's source.
std::unordered_map<std::string, PyObject*> declaration_codes;

// Borrowed, or null with the error set.
PyObject* trace_code_of(function_object* fn) {
    function_impl& impl = *fn->impl;
    auto names_match = [fn](PyObject* code) {
        PyObject* qualname = compat::code_qualname(code);
        PyObject* name = compat::code_name(code);
        return (qualname == fn->qualname || PyUnicode_Compare(qualname, fn->qualname) == 0) &&
               (name == fn->name || PyUnicode_Compare(name, fn->name) == 0);
    };
    if (impl.trace_code != nullptr && names_match(impl.trace_code)) return impl.trace_code;
    const char* name = PyUnicode_AsUTF8(fn->name);
    const char* qualname = name != nullptr ? PyUnicode_AsUTF8(fn->qualname) : nullptr;
    if (qualname == nullptr) return nullptr;
    const char* file = impl.file != nullptr ? impl.file : "<native>";
    std::string key = std::string(file) + '\n' + std::to_string(impl.line) + '\n' + name + '\n' + qualname;
    auto found = declaration_codes.find(key);
    if (found == declaration_codes.end()) {
        PyObject* empty = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, impl.line));
        if (empty == nullptr) return nullptr;
        PyObject* replace = PyObject_GetAttrString(empty, "replace");
        Py_DECREF(empty);
        if (replace == nullptr) return nullptr;
        PyObject* kwargs = Py_BuildValue("{sO}", "co_qualname", fn->qualname);
        PyObject* code = kwargs != nullptr ? PyObject_VectorcallDict(replace, nullptr, 0, kwargs) : nullptr;
        Py_XDECREF(kwargs);
        Py_DECREF(replace);
        if (code == nullptr) return nullptr;
        found = declaration_codes.emplace(std::move(key), code).first;  // immortal for the process
    }
    impl.trace_code = found->second;
    return impl.trace_code;
}

// A frame of the function's code in its module's namespace, not executing:
// what a traceback entry and a profile or trace function are given. A new
// reference, or null with the error set.
PyObject* frame_of(function_object* fn) {
    PyObject* code = trace_code_of(fn);
    if (code == nullptr) return nullptr;
    PyObject* globals = fn->globals;
    object detached;
    if (globals == nullptr || !PyDict_Check(globals)) {  // cleared by the collector
        detached = py::reinterpret_steal<object>(PyDict_New());
        if (!detached) return nullptr;
        globals = detached.ptr();
    }
    return reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr));
}


// Reports `what` on `frame` to this thread's trace function and then its
// profile function, as the interpreter reports a
// Python frame's events, with tracing paused while they run. A pending error
// stays pending unless a hook fails, which replaces it.
int report(PyObject* frame, int what, PyObject* arg) {
    PyThreadState* ts = PyThreadState_Get();
    auto* f = reinterpret_cast<PyFrameObject*>(frame);
    for (int hook = 0; hook < 2; ++hook) {
        const compat::hook set = hook == 0 ? compat::trace_hook(ts) : compat::profile_hook(ts);
        if (set.function == nullptr || compat::in_hook(ts)) continue;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyThreadState_EnterTracing(ts);
        const int failed = set.function(set.argument, f, what, arg);
        PyThreadState_LeaveTracing(ts);
        if (failed) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
            return -1;
        }
        PyErr_Restore(type, value, trace);
    }
    return 0;
}

// The trace function's "exception" event for the pending error, as the
// interpreter reports an error leaving a frame.
int report_exception(PyObject* frame) {
    if (compat::trace_hook(PyThreadState_Get()).function == nullptr) return 0;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace == nullptr) trace = Py_NewRef(Py_None);
    PyObject* arg = PyTuple_Pack(3, type, value, trace);
    PyErr_Restore(type, value, trace);
    if (arg == nullptr) return -1;
    PyThreadState* ts = PyThreadState_Get();
    const compat::hook set = compat::trace_hook(ts);
    int failed = 0;
    if (set.function != nullptr && !compat::in_hook(ts)) {
        PyErr_Fetch(&type, &value, &trace);
        PyThreadState_EnterTracing(ts);
        failed = set.function(set.argument, reinterpret_cast<PyFrameObject*>(frame), PyTrace_EXCEPTION, arg);
        PyThreadState_LeaveTracing(ts);
        if (failed) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
        } else {
            PyErr_Restore(type, value, trace);
        }
    }
    Py_DECREF(arg);
    return failed ? -1 : 0;
}

using run_type = PyObject* (*)(void* state);

// A call while a profile or trace function is set: reported as a Python
// frame's call and return are. A generator function's call only makes the
// sequence, which the interpreter does not report.
[[gnu::noinline, gnu::cold]] PyObject* hooked_call(PyObject* callable, run_type run, void* state) {
    function_object* fn = as_function(callable);
    if (fn->impl->generator_function) {
        PyObject* result = run(state);
        if (result == nullptr) add_trace_entry(callable);
        return result;
    }
    PyObject* frame = frame_of(fn);
    if (frame == nullptr) return nullptr;
    PyObject* result = nullptr;
    if (report(frame, PyTrace_CALL, Py_None) == 0) {
        result = run(state);
        if (result == nullptr) {
            PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
            if (report_exception(frame) == 0) report(frame, PyTrace_RETURN, Py_None);
        } else if (report(frame, PyTrace_RETURN, result) < 0) {
            Py_CLEAR(result);
        }
    }
    Py_DECREF(frame);
    return result;
}

// Every call of a native function's body goes through here, so that the
// interpreter sees it as it sees a Python frame: profile and trace functions
// hear of it when set (the cost otherwise is the one test), and an error
// leaving it gets the function's traceback entry.
template <typename Run>
[[gnu::always_inline]] inline PyObject* visible_call(PyObject* callable, Run&& run) {
    if (observed()) [[unlikely]] {
        return hooked_call(
            callable, [](void* state) -> PyObject* { return (*static_cast<std::remove_reference_t<Run>*>(state))(); },
            &run);
    }
    PyObject* result = run();
    if (result == nullptr) [[unlikely]] add_trace_entry(callable);
    return result;
}

// The body, given one borrowed reference per slot; noting that it runs
// when closures made in it need to know.
template <bool note>
inline PyObject* run_body(PyObject* callable, const function_impl& impl, PyObject* const* slots) {
    return visible_call(callable, [&]() -> PyObject* {
        if constexpr (note) {
            running_scope scope(callable);
            return guarded([&]() -> PyObject* { return impl.body(callable, slots).release().ptr(); });
        } else {
            return guarded([&]() -> PyObject* { return impl.body(callable, slots).release().ptr(); });
        }
    });
}

// A call that names arguments, leaves defaults, or fills variadics: bound
// here as the interpreter binds a call to a Python function.
template <bool note>
[[gnu::noinline]] PyObject* bind_and_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    function_object* fn = as_function(callable);
    const function_impl& impl = *fn->impl;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const std::size_t count = impl.slots.size();

    // Zeroed whole, in a few stores rather than a call to memset.
    PyObject* inline_buffer[inline_slots] = {};
    std::unique_ptr<PyObject*[]> heap_buffer;
    PyObject** slots = inline_buffer;
    if (count > inline_slots) {
        heap_buffer.reset(new PyObject*[count]());
        slots = heap_buffer.get();
    }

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
    return run_body<note>(callable, impl, slots);
}

template <bool note>
[[gnu::noinline]] PyObject* call_positional(PyObject* callable, PyObject* const* args) {
    return run_body<note>(callable, *as_function(callable)->impl, args);
}

// Either way a jump: the common call, every parameter given by position and
// nothing variadic, or the binding of any other.
template <bool note>
PyObject* call_function(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == as_function(callable)->positional_arity) {
        return call_positional<note>(callable, args);
    }
    return bind_and_call<note>(callable, args, nargsf, kwnames);
}

// fn(first, *args, **kwargs) for a function made by bind_front: the call's
// own vector goes on, with `first` in front. Daemon threads call it: nothing
// in this frame owns a reference that an unwind at interpreter exit would
// release.
PyObject* call_front(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    function_object* fn = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (fn->front_fn == nullptr) {  // cleared by the collector
        PyErr_Format(PyExc_TypeError, "%U() has lost what it was bound to", fn->qualname);
        return nullptr;
    }
    return visible_call(callable, [&]() { return unwind_boundary([&]() -> PyObject* {
        if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
            // The caller lent the slot in front of its arguments, as a
            // bound method's call uses it.
            PyObject** front = const_cast<PyObject**>(args) - 1;
            PyObject* lent = front[0];
            front[0] = fn->front_arg;
            PyObject* result = PyObject_Vectorcall(fn->front_fn, front, static_cast<size_t>(nargs) + 1, kwnames);
            front[0] = lent;
            return result;
        }
        const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
        PyObject* small[inline_slots];
        // A slot to spare before `first`, lent on to the callee.
        PyObject** vector = small;
        if (total + 2 > static_cast<Py_ssize_t>(inline_slots)) {
            vector = static_cast<PyObject**>(PyMem_Malloc(static_cast<std::size_t>(total + 2) * sizeof(PyObject*)));
            if (vector == nullptr) return PyErr_NoMemory();
        }
        vector[1] = fn->front_arg;
        for (Py_ssize_t i = 0; i < total; ++i) vector[i + 2] = args[i];
        PyObject* result = PyObject_Vectorcall(fn->front_fn, vector + 1,
                                               (static_cast<size_t>(nargs) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        if (vector != small) PyMem_Free(vector);
        return result;
    }); });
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
    Py_VISIT(fn->twin);
    Py_VISIT(fn->signature);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->front_fn);
    Py_VISIT(fn->front_arg);
    // The defaults, as the binding keeps them and as the twin is to be made
    // from them: each copy owns its reference.
    for (const slot_spec& spec : fn->impl->slots) Py_VISIT(spec.default_value.ptr());
    for (const param& declared : fn->impl->params) Py_VISIT(declared.default_value().ptr());
    if (const body_slots* captures = fn->impl->body.captures()) {
        for (const object* slot : captures->slots()) Py_VISIT(slot->ptr());
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Breaks cycles; the name and qualname, always texts, stay until the end, so
// that a function cleared by the collector still reads and words errors.
int function_clear(PyObject* self) {
    function_object* fn = as_function(self);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->twin);
    Py_CLEAR(fn->signature);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->front_fn);
    Py_CLEAR(fn->front_arg);
    // A default or a capture becomes None rather than empty: a body that
    // still runs meets a Python error, never a null object.
    for (slot_spec& spec : fn->impl->slots) {
        if (spec.default_value) spec.default_value = none();
    }
    for (param& declared : fn->impl->params) {
        if (declared.has_default()) {
            param cleared = (declared = none());  // a copy of the declaration, with None as its default
            declared = cleared;
        }
    }
    if (body_slots* captures = fn->impl->body.captures()) {
        for (object* slot : captures->slots()) *slot = none();
    }
    return 0;
}

void forget_nested(function_impl& impl) {
    for (auto& entry : impl.nested) Py_DECREF(entry.second);
    impl.nested.clear();
    Py_CLEAR(impl.nested_base);
}

// The qualname of a closure named `name` made in the body of `outer`: a new
// reference.
PyObject* nested_qualname(function_object* outer, const char* name) {
    function_impl& impl = *outer->impl;
    if (impl.nested_base != outer->qualname) {
        forget_nested(impl);
        impl.nested_base = Py_NewRef(outer->qualname);
    }
    for (const auto& entry : impl.nested) {
        if (entry.first == name) return Py_NewRef(entry.second);
    }
    PyObject* qualname = PyUnicode_FromFormat("%U.<locals>.%s", outer->qualname, name);
    if (qualname == nullptr) throw error();
    constexpr std::size_t kept = 8;  // a body makes a few kinds of closure, named by literals
    if (impl.nested.size() < kept) impl.nested.emplace_back(name, Py_NewRef(qualname));
    return qualname;
}

void function_dealloc(PyObject* self) {
    function_object* fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    forget_nested(*fn->impl);
    delete fn->impl;
    fn->impl = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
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
    if (fn->twin == nullptr) return 0;  // made later, with this name
    return PyObject_SetAttrString(fn->twin, "__qualname__", value);
}

PyObject* or_none(PyObject* field) { return Py_NewRef(field != nullptr ? field : Py_None); }

PyObject* get_doc(PyObject* self, void*) { return or_none(as_function(self)->doc); }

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
            PyObject* twin = twin_of(fn);
            if (twin == nullptr) throw error();
            object signature = import("inspect").attr("signature")(handle(twin));
            fn->signature = signature.inc_ref().ptr();
            return signature.release().ptr();
        });
    }
    return Py_NewRef(fn->signature);
}

// What the twin's code and defaults say, which are the declaration's: the
// attributes `inspect` reads to rebuild a signature.
PyObject* get_code(PyObject* self, void*) {
    PyObject* twin = twin_of(as_function(self));
    return twin != nullptr ? Py_NewRef(PyFunction_GET_CODE(twin)) : nullptr;
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* twin = twin_of(as_function(self));
    if (twin == nullptr) return nullptr;
    PyObject* defaults = PyFunction_GET_DEFAULTS(twin);
    return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* twin = twin_of(as_function(self));
    if (twin == nullptr) return nullptr;
    PyObject* defaults = PyFunction_GET_KW_DEFAULTS(twin);
    return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

PyObject* get_globals(PyObject* self, void*) { return or_none(as_function(self)->globals); }

PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) {
    function_object* fn = as_function(self);
    if (fn->annotations == nullptr) {
        fn->annotations = PyDict_New();
        if (fn->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(fn->annotations);
}

// As on a Python function: a dict, or None (or deletion) for none at all.
// The twin takes them too, so that the signature shows them; one made before
// is made again.
int set_annotations(PyObject* self, PyObject* value, void*) {
    function_object* fn = as_function(self);
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    if (fn->twin != nullptr) {
        PyObject* given = value != nullptr ? value : Py_None;
        if (PyObject_SetAttrString(fn->twin, "__annotations__", given) < 0) return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(fn->annotations, value);
    Py_CLEAR(fn->signature);
    return 0;
}

PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

// To `isinstance` a native function is a function, as a mock's `__class__`
// makes a mock an instance of its spec: `unittest.mock` then specs it as it
// specs a Python function (from its signature, binding as a method), where
// it would otherwise take any call that `__call__`'s (*args, **kwargs) takes.
// `type()` still names the native type.
PyObject* get_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type)); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname_attr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(function_object, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(function_object, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "builtins.native_function",
    sizeof(function_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = type_from_spec(function_spec);
    return type;
}

// The compiled definitions of the twins, by module and source.
std::unordered_map<std::string, PyObject*> compiled_twins;

// The plain Python twin of a native function: same name, parameters and
// defaults, and an empty body (a bare `yield` for a generator function, so
// that its code is a generator's). Its `def` is Python source compiled at
// run time, so that argument errors, `inspect.signature` and `__code__` are
// the interpreter's own answers for that declaration.
object make_twin(const char* name, const std::vector<param>& params, const std::string& module_name,
                 bool generator_function) {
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
    source += generator_function ? "):\n    yield\n" : "):\n    pass\n";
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
    object twin = globals[name];
    if (PyDict_DelItemString(globals.ptr(), name) < 0) throw error();
    return twin;
}

// The namespace a function made now belongs to: that of the function
// running, else that of the module whose body runs, else (a function made
// outside both) the module's entry in sys.modules. A new reference.
PyObject* globals_for(const std::string& module_name) {
    PyObject* running = running_now.function;
    if (running != nullptr && as_function(running)->globals != nullptr) return Py_NewRef(as_function(running)->globals);
    if (module_namespace != nullptr) return Py_NewRef(reinterpret_cast<PyObject*>(module_namespace));
    object module = py::reinterpret_steal<object>(PyImport_GetModule(str(module_name).ptr()));
    if (PyErr_Occurred()) throw error();
    if (module && PyModule_Check(module.ptr())) return Py_NewRef(PyModule_GetDict(module.ptr()));
    dict detached;
    detached["__name__"] = str(module_name);
    return detached.release().ptr();
}

}  // namespace


bool notes_running = false;

namespace {

int never_hooked = 0;

// Valid for CPython 3.8 and later (the audit events of sys.setprofile and
// sys.settrace, which cProfile, threading and debuggers go through too).
int note_hooks(const char* event, PyObject*, void* flag) {
    if (std::strcmp(event, "sys.setprofile") == 0 || std::strcmp(event, "sys.settrace") == 0) {
        *static_cast<int*>(flag) = 1;
    }
    return 0;
}

bool any_thread_hooked() {
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); ts != nullptr;
         ts = PyThreadState_Next(ts)) {
        if (compat::profile_hook(ts).function != nullptr || compat::trace_hook(ts).function != nullptr) return true;
    }
    return false;
}

// Every module of the process shares one flag, kept in the interpreter's
// dict for extension data, with one audit hook that sets it.
void share_hooks_flag() {
    if (hooks_possible != &never_hooked) return;
    constexpr const char* key = "qx.hooks_possible";
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) throw error();
    PyObject* capsule = PyDict_GetItemString(shared, key);
    if (capsule != nullptr) {
        void* flag = PyCapsule_GetPointer(capsule, key);
        if (flag == nullptr) throw error();
        hooks_possible = static_cast<int*>(flag);
        return;
    }
    auto* flag = new int(any_thread_hooked() ? 1 : 0);  // lives as long as the process: the audit hook keeps it
    object made = steal(PyCapsule_New(flag, key, nullptr));
    if (PyDict_SetItemString(shared, key, made.ptr()) < 0) throw error();
    if (PySys_AddAuditHook(note_hooks, flag) < 0) throw error();
    hooks_possible = flag;
}

}  // namespace

int* hooks_possible = &never_hooked;

PyObject* running_function() noexcept { return running_now.function; }

PyObject* resumed(PyObject* fn) noexcept {
    PyObject* frame = fn != nullptr ? frame_of(as_function(fn)) : nullptr;
    if (frame == nullptr) {
        PyErr_Clear();  // a sequence made by hand: nothing to report it as
        return Py_NewRef(Py_None);
    }
    if (report(frame, PyTrace_CALL, Py_None) < 0) Py_CLEAR(frame);
    return frame;
}

void suspended(PyObject* frame, PyObject* yielded) noexcept {
    if (frame != Py_None && report(frame, PyTrace_RETURN, yielded != nullptr ? yielded : Py_None) < 0) {
        PyErr_WriteUnraisable(frame);
    }
    Py_DECREF(frame);
}

void add_trace_entry(PyObject* fn) noexcept {
    if (fn == nullptr) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* frame = frame_of(as_function(fn));
    if (frame == nullptr) PyErr_Clear();  // the error goes on without the entry
    PyErr_Restore(type, value, trace);
    if (frame == nullptr) return;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
    Py_DECREF(frame);
}

namespace {

// The code of a trace's first entry: a new reference.
PyObject* head_code(PyObject* trace) {
    return reinterpret_cast<PyObject*>(PyFrame_GetCode(compat::traceback_frame(trace)));
}

}  // namespace

bool starts_in_running(PyObject* trace) noexcept {
    if (running_now.function == nullptr || trace == nullptr || !PyTraceBack_Check(trace)) return false;
    PyObject* code = trace_code_of(as_function(running_now.function));
    if (code == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* head = head_code(trace);
    Py_DECREF(head);
    return head == code;
}

PyObject* trace_in_running(PyObject* trace) noexcept {
    if (trace == Py_None || (trace != nullptr && !PyTraceBack_Check(trace))) trace = nullptr;
    if (running_now.function == nullptr) return Py_XNewRef(trace);
    PyObject *type, *value, *pending;
    PyErr_Fetch(&type, &value, &pending);
    PyObject* result = nullptr;
    PyObject* code = trace_code_of(as_function(running_now.function));
    PyObject* head = nullptr;
    if (code != nullptr && trace != nullptr) {
        head = head_code(trace);
    }
    PyObject* frame = code != nullptr && head != code ? frame_of(as_function(running_now.function)) : nullptr;
    Py_XDECREF(head);
    if (frame != nullptr) {
        // PyTraceBack_Here extends the pending error's trace: it is lent this
        // one, under a stand-in error.
        PyErr_Restore(Py_NewRef(PyExc_RuntimeError), nullptr, Py_XNewRef(trace));
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
        PyObject *stand_in, *no_value;
        PyErr_Fetch(&stand_in, &no_value, &result);
        Py_XDECREF(stand_in);
        Py_XDECREF(no_value);
        Py_DECREF(frame);
    }
    if (result == nullptr) result = Py_XNewRef(trace);
    PyErr_Clear();
    PyErr_Restore(type, value, pending);
    return result;
}

PyObject* swap_running_function(PyObject* fn) noexcept {
    return notes_running ? std::exchange(running_now.function, fn) : nullptr;
}

handle qualname_of(handle fn) { return as_function(fn.ptr())->qualname; }

object code_of(handle fn) {
    PyObject* twin = twin_of(as_function(fn.ptr()));
    if (twin == nullptr) throw error();
    return borrow(PyFunction_GET_CODE(twin));
}

object generator_code(const char* name) {
    object twin = make_twin(name, {}, current_module_name(), true);
    return twin.attr("__code__");
}

object make_front_binding(const char* name, handle fn, handle first, const std::source_location& where) {
    object bound = make_function(
        name, {param("*args"), param("**kwargs")},
        native_body([](void*, PyObject*, PyObject* const*) -> object { throw std::logic_error("called through call_front"); },
                    nullptr, nullptr),
        nullptr, where, true);
    function_object* made = as_function(bound.ptr());
    made->vectorcall = call_front;
    made->front_fn = Py_NewRef(fn.ptr());
    made->front_arg = Py_NewRef(first.ptr());
    return bound;
}

object make_function(const char* name, std::vector<param> params, native_body body, const char* doc,
                     const std::source_location& where, bool twin_on_need, bool generator_function) {
    PyTypeObject* type = function_type();
    share_hooks_flag();
    auto impl = std::make_unique<function_impl>(std::move(body));
    bool keyword_only = false;
    for (const param& p : params) {
        if (p.kind() == param_kind::keyword_only_marker) {
            keyword_only = true;
            continue;
        }
        slot_spec spec;
        spec.name = interned(p.name()).ptr();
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
    impl->generator_function = generator_function;
    impl->file = where.file_name();
    impl->line = static_cast<int>(where.line());

    const std::string module_name = current_module_name();
    object twin;
    if (twin_on_need) {
        impl->name = name;
        impl->params = std::move(params);
        impl->module_name = module_name;
    } else {
        twin = make_twin(name, params, module_name, generator_function);
    }
    object globals = steal(globals_for(module_name));
    object qualname = borrow(interned(name));
    if (twin_on_need && running_now.function != nullptr) {
        qualname = steal(nested_qualname(as_function(running_now.function), name));
    }

    auto* fn = PyObject_GC_New(function_object, type);
    if (fn == nullptr) throw error();
    fn->vectorcall = notes_running ? call_function<true> : call_function<false>;
    fn->positional_arity = impl->positional == static_cast<Py_ssize_t>(impl->slots.size()) ? impl->positional : -1;
    fn->name = Py_NewRef(interned(name).ptr());
    fn->qualname = qualname.release().ptr();
    fn->module = Py_NewRef(interned(current_module_name().c_str()).ptr());  // the text that lives with the module
    fn->doc = doc != nullptr ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    fn->twin = twin.release().ptr();
    fn->signature = nullptr;
    fn->globals = globals.release().ptr();
    fn->annotations = nullptr;
    fn->front_fn = nullptr;
    fn->front_arg = nullptr;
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
    if (PyObject_SetAttrString(function.ptr(), "__annotations__", annotations.ptr()) < 0) throw error();
}

}  // namespace qx
