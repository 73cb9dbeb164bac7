// Every use of the interpreter's private API and of its object layout, in
// one place. Each entry names the CPython versions it is known to be valid
// for; the build is refused for any version that not every entry holds for,
// so that moving to another interpreter starts here. Entries on hot paths
// are inline.
#pragma once

#include <Python.h>

#include <cstdint>

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 11
#pragma message("qx/compat.hpp: the Python headers found are CPython " PY_VERSION)
#error "qx/compat.hpp: the interpreter's private API used here is known to be valid for CPython 3.11 only; the version found is named in the note below"
#endif

namespace qx::compat {

// _PyType_Lookup: `name` found along the type's MRO, as attribute lookup
// finds it (borrowed; null when absent, with no error set). CPython 3.11,
// 3.12.
[[gnu::always_inline]] inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

// _PyObject_LookupAttr: getattr(obj, name) where a missing attribute is no
// error: 1 with a new reference in `*result`, 0 with null, -1 with the error
// set. CPython 3.11, 3.12 (3.13 names it PyObject_GetOptionalAttr).
[[gnu::always_inline]] inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** result) {
    return _PyObject_LookupAttr(obj, name, result);
}

// _PyDict_GetItem_KnownHash and _PyDict_SetItem_KnownHash: a dict's lookup
// and store with the key's hash already made, which spares hashing the key
// twice. CPython 3.11, 3.12.
[[gnu::always_inline]] inline PyObject* dict_get_known_hash(PyObject* dict, PyObject* key, Py_hash_t hash) {
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}
[[gnu::always_inline]] inline int dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}

// _PyUnicode_JoinArray: `separator.join(texts)` over an array, as the
// interpreter joins an f-string's parts (a new reference, or null with the
// error set). CPython 3.11, 3.12.
[[gnu::always_inline]] inline PyObject* join_texts(PyObject* separator, PyObject* const* texts, Py_ssize_t count) {
    return _PyUnicode_JoinArray(separator, texts, count);
}

// _PyObject_NextNotImplemented: the `tp_iternext` that a type which is not
// an iterator inherits. CPython 3.11, 3.12.
[[gnu::always_inline]] inline bool is_iterator_slot(iternextfunc next) {
    return next != nullptr && next != &_PyObject_NextNotImplemented;
}

// _PyErr_FormatFromCause: raises `type(message)` with the pending error as
// its `__cause__` (and `__context__`), as `raise ... from` does. CPython
// 3.11, 3.12.
void raise_from_cause(PyObject* type, const char* message);

// tp_version_tag: a type's version, renewed by every change of the type or
// of a base and unique in the process; 0 while it has none. What the
// interpreter's own attribute specialisations key on. CPython 3.11, 3.12.
[[gnu::always_inline]] inline unsigned int type_version(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 ? type->tp_version_tag : 0;
}

// ma_version_tag: a dict's version, renewed by every change of the dict and
// never the same for two dicts. What the interpreter's LOAD_GLOBAL
// specialisation keys on. CPython 3.11, 3.12 (deprecated there).
[[gnu::always_inline]] inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
[[gnu::always_inline]] inline uint64_t dict_version(PyDictObject* dict) { return dict->ma_version_tag; }

// The place of an instance's __dict__; an instance whose attributes are
// still kept inline gets a real dict there first (_PyObject_GetDictPtr),
// which Python code cannot tell. Null for a type without one. A class made
// by a class statement keeps the dict three words before the object, the
// inline values four before. CPython 3.11, 3.12.
[[gnu::always_inline]] inline PyObject** instance_dict_slot(PyObject* obj) {
    if ((Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0) {
        PyObject** slot = reinterpret_cast<PyObject**>(obj) - 3;
        if (*slot != nullptr) return slot;
    }
    return _PyObject_GetDictPtr(obj);
}

// The offset in the instance of a `__slots__` member, from its descriptor
// (the d_member field of a member descriptor). CPython 3.11, 3.12.
Py_ssize_t slot_offset(PyObject* member_descriptor);

// Whether a profile or trace function is set on this thread, false while
// one of them runs: the interpreter's own test (cframe->use_tracing of the
// thread state). CPython 3.11 only (3.12 moved profiling and tracing to
// sys.monitoring and dropped the field).
[[gnu::always_inline]] inline bool tracing_on(PyThreadState* ts) { return ts->cframe->use_tracing != 0; }

// A thread's trace or profile function with its argument, and whether one
// of them is running (the c_tracefunc, c_traceobj, c_profilefunc,
// c_profileobj and tracing fields of the thread state). CPython 3.11, 3.12.
struct hook {
    Py_tracefunc function;
    PyObject* argument;
};
hook trace_hook(PyThreadState* ts);
hook profile_hook(PyThreadState* ts);
bool in_hook(PyThreadState* ts);

// A code object's name and qualified name, borrowed (its co_name and
// co_qualname fields). CPython 3.11, 3.12.
[[gnu::always_inline]] inline PyObject* code_name(PyObject* code) {
    return reinterpret_cast<PyCodeObject*>(code)->co_name;
}
[[gnu::always_inline]] inline PyObject* code_qualname(PyObject* code) {
    return reinterpret_cast<PyCodeObject*>(code)->co_qualname;
}

// Whether a code object is a generator function's (its co_flags field).
// CPython 3.11, 3.12.
bool is_generator_code(PyObject* code);

// The frame of a traceback's first entry, borrowed (its tb_frame field).
// CPython 3.11, 3.12.
PyFrameObject* traceback_frame(PyObject* trace);

// The interpreter's own frame record behind a frame object (internal
// `_PyInterpreterFrame`, with `owner` and `stacktop`), the only place that
// gi_frame's `clear()` reads: CPython 3.11, 3.12 (3.13 renames the code
// field, 3.14 replaces `stacktop`).
//
// Marks the frame as one a thread executes, or as one only its frame object
// owns: `frame.clear()` refuses the first with the host's "cannot clear an
// executing frame" and clears the second.
void set_frame_executing(PyObject* frame_object, bool executing);
// Puts `value` (a reference taken over) on the value stack of a frame just
// made by PyFrame_New, past its locals, where `f_locals` does not look and
// `clear()` and deallocation release it. False when the frame has no room.
bool push_on_frame_stack(PyObject* frame_object, PyObject* value);

}  // namespace qx::compat
