// Iteration as Python code iterates: iter(), next() through the iterator's
// own slot, unpacking into targets, and list displays.
#pragma once

#include "qx/objects.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace qx {

// iter(obj)
object iterate(handle iterable);

// next(it), or an empty object once `it` is exhausted; called through the
// iterator's own slot, as a for loop does. Something that is not an
// iterator is refused with the host's TypeError text.
object next_item(handle it);

namespace detail {
// The interpreter's own unpacking into `count` targets; a tuple of them.
object unpack_through_host(handle iterable, std::size_t count);
}  // namespace detail

// `a, b = iterable` with the host's unpacking: a tuple or list of the right
// size is taken apart directly, anything else goes through the interpreter,
// whose errors ("not enough values to unpack (expected 2, got 1)", "cannot
// unpack non-iterable int object") are the ones Python code would meet.
template <std::size_t N>
std::array<object, N> unpack(handle iterable) {
    std::array<object, N> values;
    PyObject* seq = iterable.ptr();
    if ((PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) && PySequence_Fast_GET_SIZE(seq) == static_cast<Py_ssize_t>(N)) {
        for (std::size_t i = 0; i < N; ++i) values[i] = borrow(PySequence_Fast_GET_ITEM(seq, i));
        return values;
    }
    object parts = detail::unpack_through_host(iterable, N);
    for (std::size_t i = 0; i < N; ++i) values[i] = borrow(PyTuple_GET_ITEM(parts.ptr(), i));
    return values;
}

// [a, b, ...]
list make_list(std::initializer_list<handle> items);

}  // namespace qx
