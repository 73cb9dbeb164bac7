// Calls: `call(f, a, "k"_kw = v)` and `call_method(obj, "m"_n, a)`, through
// the interpreter's vectorcall, with keyword names made once per call site.
#pragma once

#include "qx/attributes.hpp"
#include "qx/names.hpp"
#include "qx/unwinding.hpp"

#include <cstddef>

namespace qx {

// Keyword arguments: `"state"_kw = value` names one argument of a call.
// The names are compile-time literals, so a call site's keyword names are
// one tuple made once for the process, and the call builds no dict:
//
//     call(update_state, task_id, "state"_kw = state, "meta"_kw = record);
//
// The value is borrowed for the full expression: spell it inside the call.
template <fixed_string S>
struct keyword_argument {
    handle value;
};

template <fixed_string S>
struct keyword_name {
    template <typename V>
    keyword_argument<S> operator=(const V& value) const {  // NOLINT: reads like Python's name=value
        return {handle(value)};
    }
};

namespace literals {
template <fixed_string S>
constexpr keyword_name<S> operator""_kw() {
    return {};
}
}  // namespace literals

namespace detail {

template <typename T>
struct keyword_traits {
    static constexpr bool is_keyword = false;
};
template <fixed_string S>
struct keyword_traits<keyword_argument<S>> {
    static constexpr bool is_keyword = true;
    static constexpr const char* name = S.text;
};

template <typename... A>
constexpr std::size_t keyword_count() {
    return (std::size_t{0} + ... + (keyword_traits<A>::is_keyword ? 1 : 0));
}

// Keywords follow the positional arguments, as in a Python call.
template <typename... A>
constexpr bool keywords_last() {
    bool seen_keyword = false;
    bool in_order = true;
    ((keyword_traits<A>::is_keyword ? (void)(seen_keyword = true) : (void)(in_order = in_order && !seen_keyword)), ...);
    return in_order;
}

template <typename T>
constexpr const char* keyword_text() {
    if constexpr (keyword_traits<T>::is_keyword) {
        return keyword_traits<T>::name;
    } else {
        return nullptr;
    }
}

// The tuple of the keyword names among `texts` (nulls are the positional
// arguments), interned and kept for the process.
PyObject* make_keyword_names(const char* const* texts, std::size_t count);

// The call site's keyword names, made on first use and kept for the process.
// No C++ static guard: made under the interpreter lock, and two threads at
// worst both make it.
template <typename... A>
PyObject* keyword_names() {
    if constexpr (keyword_count<A...>() == 0) {
        return nullptr;
    } else {
        static PyObject* names = nullptr;
        if (names == nullptr) {
            const char* const texts[] = {keyword_text<A>()...};
            names = make_keyword_names(texts, sizeof...(A));
        }
        return names;
    }
}

template <typename T>
PyObject* argument_pointer(const T& arg) {
    if constexpr (keyword_traits<T>::is_keyword) {
        return arg.value.ptr();
    } else {
        return handle(arg).ptr();
    }
}

// callable(*args, **keywords): the new reference it answered, or null with
// the error set.
template <typename... A>
PyObject* vectorcall(handle callable, const A&... args) {
    static_assert(keywords_last<A...>(), "keyword arguments follow the positional ones");
    constexpr std::size_t keywords = keyword_count<A...>();
    PyObject* argv[] = {nullptr, argument_pointer(args)...};
    return unwind_boundary([&] {
        return PyObject_Vectorcall(callable.ptr(), argv + 1, (sizeof...(A) - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   keyword_names<A...>());
    });
}

// obj.name(*args, **keywords), without making a bound method: the new
// reference it answered, or null with the error set. On a class,
// `Cls.name(...)` calls what the attribute read gives; on a module,
// `module.f(...)` the namespace's value.
template <typename... A>
PyObject* vectorcall_method(handle obj, handle name, const A&... args) {
    static_assert(keywords_last<A...>(), "keyword arguments follow the positional ones");
    if (PyType_CheckExact(obj.ptr()) || PyModule_CheckExact(obj.ptr())) {
        object target;
        try {
            target = PyType_CheckExact(obj.ptr()) ? attribute_of_class(obj, name) : member_of_module(obj, name);
        } catch (py::error_already_set& err) {
            err.restore();
            return nullptr;
        }
        if (target) return vectorcall(target, args...);
    }
    constexpr std::size_t keywords = keyword_count<A...>();
    PyObject* argv[] = {obj.ptr(), argument_pointer(args)...};
    return unwind_boundary([&] {
        return PyObject_VectorcallMethod(name.ptr(), argv,
                                         (1 + sizeof...(A) - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         keyword_names<A...>());
    });
}

// A null result whose pending error is an instance of `exception_type`
// leaves no error and an empty object; any other error travels on.
object steal_unless_raised(PyObject* result, handle exception_type);

}  // namespace detail

// callable(*args, **keywords), through the interpreter's vectorcall
template <typename... A>
object call(handle callable, const A&... args) {
    return steal(detail::vectorcall(callable, args...));
}

// obj.name(*args, **keywords), without making a bound method
template <typename... A>
object call_method(handle obj, handle name, const A&... args) {
    return steal(detail::vectorcall_method(obj, name, args...));
}

// `try: obj.name(*args, **keywords)` with `except exception_type: pass`:
// the call's result, or an empty object when it raised such an error (then
// cleared, as the except clause leaves it); any other error travels on. For
// ordinary paths where a failure is an answer: no C++ exception is thrown
// for an error that is caught anyway.
template <typename... A>
object call_method_except(handle exception_type, handle obj, handle name, const A&... args) {
    return detail::steal_unless_raised(detail::vectorcall_method(obj, name, args...), exception_type);
}

// `fn(*args, **kwargs)` with the host's own unpacking: any iterable for
// `args`, any mapping for `kwargs`, and the interpreter's errors otherwise
// ("... argument after ** must be a mapping, not NoneType").
object call_unpacked(handle fn, handle args, handle kwargs);

}  // namespace qx
