// The vocabulary every module speaks: owned and borrowed references, imports,
// interned names and the few interpreter calls that module code needs often.
//
// Ownership lives in the types: `object` (and its typed kin `str`, `dict`,
// `tuple`, `list`) owns one reference and releases it when it goes out of
// scope; `handle` borrows and never releases. Raw `PyObject*` stays inside
// the runtime.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qx {

namespace py = pybind11;

using py::bool_;
using py::dict;
using py::handle;
using py::int_;
using py::list;
using py::none;
using py::object;
using py::str;
using py::tuple;

// Steals a new reference that an interpreter call handed back; a null result
// means the call raised, and the error travels on as a C++ exception.
object steal(PyObject* result);

// Borrows a reference and takes one of our own.
inline object borrow(handle h) { return py::reinterpret_borrow<object>(h); }

// `import name`
object import(const char* dotted_name);

// `from module import name` (a missing name raises ImportError as Python's does).
object import_from(const char* dotted_name, const char* name);

// A text interned for the life of the process: attribute and key names that
// hot paths look up again and again.
handle interned(const char* text);

// Names for hot paths: `"get"_n` is the interned text "get", made once per
// spelling, so attribute and key lookups build no string per call.
template <std::size_t N>
struct fixed_string {
    char text[N];
    constexpr fixed_string(const char (&literal)[N]) {  // NOLINT: implicit for the literal operator
        for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
};

namespace detail {
PyObject* intern_or_throw(const char* text);
}

template <fixed_string S>
handle interned_name() {
    static PyObject* const name = detail::intern_or_throw(S.text);
    return name;
}

namespace literals {
template <fixed_string S>
handle operator""_n() {
    return interned_name<S>();
}
}  // namespace literals
using namespace literals;

// callable(*args), through the interpreter's vectorcall
template <typename... A>
object call(handle callable, const A&... args) {
    PyObject* argv[] = {nullptr, handle(args).ptr()...};
    return steal(PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*args), without making a bound method
template <typename... A>
object call_method(handle obj, handle name, const A&... args) {
    PyObject* argv[] = {obj.ptr(), handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `getattr(obj, name, None)` without raising AttributeError.
object getattr_or_none(handle obj, const char* name);

// The host's answers to the questions Python code asks of any object.
bool truthy(handle obj);
bool is_none(handle obj);
std::string text_of(handle obj);   // str(obj)
std::string repr_of(handle obj);   // repr(obj)
bool equal(handle a, handle b);    // a == b
bool contains(handle container, handle item);  // item in container

// Keeps a reference for the life of the process and hands back a borrowed
// handle: for the types and constants a module's functions use on every call.
// (A static `object` would release its reference after the interpreter is
// gone.)
inline handle keep_alive(object obj) { return obj.release(); }

// iter(obj)
object iterate(handle iterable);

// next(it), or an empty object once `it` is exhausted; called through the
// iterator's own slot, as a for loop does. Something that is not an
// iterator is refused with the host's TypeError text.
object next_item(handle it);

// `builtins.<name>`
object builtin(const char* name);

// `fn(*args, **kwargs)` with the host's own unpacking: any iterable for
// `args`, any mapping for `kwargs`, and the interpreter's errors otherwise
// ("... argument after ** must be a mapping, not NoneType").
object call_unpacked(handle fn, handle args, handle kwargs);

}  // namespace qx
