#include "qx/compat.hpp"

#include <structmember.h>

namespace qx::compat {

void raise_from_cause(PyObject* type, const char* message) { _PyErr_FormatFromCause(type, "%s", message); }

Py_ssize_t slot_offset(PyObject* member_descriptor) {
    return reinterpret_cast<PyMemberDescrObject*>(member_descriptor)->d_member->offset;
}

hook trace_hook(PyThreadState* ts) { return {ts->c_tracefunc, ts->c_traceobj}; }

hook profile_hook(PyThreadState* ts) { return {ts->c_profilefunc, ts->c_profileobj}; }

bool in_hook(PyThreadState* ts) { return ts->tracing != 0; }

bool is_generator_code(PyObject* code) { return (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_GENERATOR) != 0; }

PyFrameObject* traceback_frame(PyObject* trace) { return reinterpret_cast<PyTracebackObject*>(trace)->tb_frame; }

}  // namespace qx::compat
