// The host's answers to the questions Python code asks of any value: truth,
// identity with None, comparison, membership, and the texts made from it
// (str, repr, format, and texts joined from those).
#pragma once

#include "qx/objects.hpp"

#include <initializer_list>

namespace qx {

// bool(obj), x is None
bool truthy(handle obj);
inline bool is_none(handle obj) { return obj.ptr() == Py_None; }

// a == b, answered as a bool
bool equal(handle a, handle b);

// `a == b`, `a > b` and `a < b` as the host answers them: the comparison's
// own result, which need not be a bool (NumPy answers an array of them);
// `truthy` tests it as an `if` does.
object eq(handle a, handle b);
object gt(handle a, handle b);
object lt(handle a, handle b);

// item in container
bool contains(handle container, handle item);

// isinstance(obj, cls) and len(obj), the host's (pybind11's own spellings,
// which argument-dependent lookup finds for our object types anyway)
using py::isinstance;
using py::len;

// str(obj), repr(obj)
str str_of(handle obj);
str repr_of(handle obj);

// format(obj), what an f-string's `{obj}` makes
str formatted(handle obj);

// a + b + ... of texts (at most 16), made as the interpreter joins an
// f-string's parts: no C++ string between (every part must be a str).
str concat(std::initializer_list<handle> texts);

// A parameter declared `str name` as compiled modules declare it: exactly a
// str, or None; anything else is refused with the text such modules give,
// TypeError "Argument 'name' has incorrect type (expected str, got int)".
void require_declared_str(handle value, const char* parameter);

}  // namespace qx
