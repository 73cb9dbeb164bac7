// Owned and borrowed references: the types every other header speaks in.
//
// Ownership lives in the types: `object` (and its typed kin `str`, `dict`,
// `tuple`, `list`) owns one reference and releases it when it goes out of
// scope; `handle` borrows and never releases. Raw `PyObject*` stays inside
// the runtime.
#pragma once

#include <pybind11/pybind11.h>

namespace qx {

namespace py = pybind11;

using py::bool_;
using py::dict;
using py::float_;
using py::handle;
using py::int_;
using py::list;
using py::make_tuple;
using py::none;
using py::object;
using py::str;
using py::tuple;

// Steals a new reference that an interpreter call handed back; a null result
// means the call raised, and the error travels on as a C++ exception.
object steal(PyObject* result);

// Borrows a reference and takes one of our own.
inline object borrow(handle h) { return py::reinterpret_borrow<object>(h); }

// Keeps a reference for the life of the process and hands back a borrowed
// handle: for the types and constants a module's functions use on every call.
// (A static `object` would release its reference after the interpreter is
// gone.)
inline handle keep_alive(object obj) { return obj.release(); }

namespace detail {
// The one way the runtime makes a type: from its spec ("module.Name"), kept
// for the process; error texts name it by its own name, as they name a
// class.
PyTypeObject* type_from_spec(PyType_Spec& spec);
}  // namespace detail

}  // namespace qx
