/*
 * Reads and changes fields of CPython's own thread, code, frame and traceback structs, casting
 * each object argument without checking its type.
 */
#include "qx/compat.hpp"

#include <frameobject.h>
#include <structmember.h>

#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

namespace qx::compat {

// The pending error becomes the cause of the new one; going through "%s" keeps a percent sign in
// the message literal.
void raise_from_cause(PyObject* type, const char* message) { _PyErr_FormatFromCause(type, "%s", message); }

Py_ssize_t slot_offset(PyObject* member_descriptor) {
    return reinterpret_cast<PyMemberDescrObject*>(member_descriptor)->d_member->offset;
}

hook trace_hook(PyThreadState* ts) { return {ts->c_tracefunc, ts->c_traceobj}; }

hook profile_hook(PyThreadState* ts) { return {ts->c_profilefunc, ts->c_profileobj}; }

bool in_hook(PyThreadState* ts) { return ts->tracing != 0; }

bool is_generator_code(PyObject* code) { return (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_GENERATOR) != 0; }

PyFrameObject* traceback_frame(PyObject* trace) { return reinterpret_cast<PyTracebackObject*>(trace)->tb_frame; }

void set_frame_executing(PyObject* frame_object, bool executing) {
    _PyInterpreterFrame* record = reinterpret_cast<PyFrameObject*>(frame_object)->f_frame;
    record->owner = executing ? FRAME_OWNED_BY_THREAD : FRAME_OWNED_BY_FRAME_OBJECT;
}

// Adds no reference: on true the frame's stack holds the caller's, on false the caller still owns
// it.
bool push_on_frame_stack(PyObject* frame_object, PyObject* value) {
    _PyInterpreterFrame* record = reinterpret_cast<PyFrameObject*>(frame_object)->f_frame;
    const PyCodeObject* code = record->f_code;
    // The value stack must be empty: with co_nlocalsplus 3, stacktop must be 3, and the value
    // lands in localsplus[3], leaving stacktop 4.
    if (record->stacktop != code->co_nlocalsplus || code->co_stacksize < 1) return false;
    record->localsplus[record->stacktop++] = value;
    return true;
}

}  // namespace qx::compat
