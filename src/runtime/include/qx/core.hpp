// The vocabulary every module speaks: owned and borrowed references, imports,
// interned names and the few interpreter calls that module code needs often.
//
// Ownership lives in the types: `object` (and its typed kin `str`, `dict`,
// `tuple`, `list`) owns one reference and releases it when it goes out of
// scope; `handle` borrows and never releases. Raw `PyObject*` stays inside
// the runtime.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qx {

// A daemon thread that wakes after the interpreter has finalised is ended by
// the interpreter with a forced unwind (pthread_exit). It must never run
// Python again, and must not run the destructors of Python objects: it waits
// here, without the interpreter lock, until the process ends.
[[noreturn]] void park_thread_at_exit() noexcept;

// The one place where native code meets that forced unwind: `body()` runs,
// and a thread ended inside it is parked instead of unwinding further, so
// that no native frame releases what it holds without the lock; a Python
// frame, too, is left as it stood. Every call into Python that the runtime
// makes (call, call_method, next_item) and every boundary back to the
// interpreter goes through here.
template <typename Body>
decltype(auto) unwind_boundary(Body&& body) {
#if defined(__GLIBCXX__)
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        park_thread_at_exit();
    }
#else
    return body();
#endif
}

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

// `import a.b` inside a function (the module is not bound anywhere):
// `import("a.b"_n)`. A module body imports through
// `module_ref::import_module`. The text form is the runtime's own, for
// names it knows only at run time.
object import(handle dotted_name);
object import(const char* dotted_name);

// sys.modules.get("a.b"): the module when some code has imported it, else
// an empty object; nothing is imported.
object loaded_module(handle dotted_name);

// `from module import name` inside a function; a module body uses
// `module_ref::from_import`. A name the module lacks is looked for again by
// the interpreter's own `from ... import` statement, so that its submodule
// fallback and its ImportError (text, `name`, `path`) are the host's.
object import_from(const char* dotted_name, const char* name);

namespace detail {
// Runs one statement (`Py_file_input`) or expression (`Py_eval_input`) of
// Python source in `globals`, for failures whose texts and attributes must be
// the interpreter's own (the NameError of a missing global, the ImportError
// of a `from` import). An error leaves without a trace entry for the source
// itself, as if the caller's own line had raised it.
object run_as_host(const std::string& source, handle globals, int start);
}  // namespace detail

// A text interned for the life of the process, for the runtime's names known
// only at run time. Module code names things with `"x"_n`.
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

// The one way the runtime makes a type: from its spec ("module.Name"), kept
// for the process; error texts name it by its own name, as they name a
// class.
PyTypeObject* type_from_spec(PyType_Spec& spec);
}

namespace detail {
// Where a name spelled in the source last found the module global of that
// name: valid while the module's namespace keeps the version it had then.
struct global_slot {
    uint64_t version = 0;
    PyObject* value = nullptr;  // borrowed: the namespace holds it while its version stands
};

struct literal_name_state {
    PyObject* name;
    global_slot slot;
};
}  // namespace detail

// A name spelled in the source: the interned text, and its own place to
// remember the module global of that name (see `global`).
class literal_name : public handle {
public:
    explicit literal_name(detail::literal_name_state& state) : handle(state.name), slot_(&state.slot) {}
    detail::global_slot& slot() const { return *slot_; }

private:
    detail::global_slot* slot_;
};

template <fixed_string S>
literal_name interned_name() {
    static detail::literal_name_state state{detail::intern_or_throw(S.text), {}};
    return literal_name(state);
}

namespace literals {
template <fixed_string S>
literal_name operator""_n() {
    return interned_name<S>();
}
}  // namespace literals
using namespace literals;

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

}  // namespace detail

namespace detail {
// Cls.name for a class whose metaclass is `type`, as attr() reads it.
object attribute_of_class(handle cls, handle name);
// module.name for a plain module when its namespace holds the name and the
// module type has no attribute of that name, else an empty object: what the
// interpreter's own module attribute specialisations read.
object member_of_module(handle module, handle name);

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

// `a, b = iterable` with the host's unpacking: a tuple or list of the right
// size is taken apart directly, anything else goes through the interpreter,
// whose errors ("not enough values to unpack (expected 2, got 1)", "cannot
// unpack non-iterable int object") are the ones Python code would meet.
template <std::size_t N>
std::array<object, N> unpack(handle iterable);

// A module global, read when it is used, as Python code reads one: the
// module's namespace, then the builtins; NameError otherwise. The module is
// the one this shared library defines.
object global(handle name);

namespace detail {
// The namespace of this shared library's module while its body runs and
// after (null before, and after a body that failed).
extern PyDictObject* module_namespace;
object global_slow(const literal_name& name);
}  // namespace detail

// The same for a name spelled in the source: what the interpreter's own
// LOAD_GLOBAL specialisation does. Every change of any dict gives it a new
// version, unique in the process, so a name whose last read saw the
// namespace's current version reads the same value again.
inline object global(const literal_name& name) {
    PyDictObject* globals = detail::module_namespace;
    const detail::global_slot& slot = name.slot();
    if (globals != nullptr && slot.version == globals->ma_version_tag) return borrow(slot.value);
    return detail::global_slow(name);
}

// obj.name, obj.name = value, del obj.name
object attr(handle obj, handle name);
void set_attr(handle obj, handle name, handle value);
// obj[key], obj[key] = value, del obj[key]
object item(handle obj, handle key);
void set_item(handle obj, handle key, handle value);
void del_item(handle obj, handle key);
// mapping.get(key): a plain dict is read directly (its `get` cannot be
// replaced), any other mapping through its own `get`.
object get_or_none(handle mapping, handle key);

// hasattr(obj, name)
bool has_attr(handle obj, handle name);
// isinstance(obj, cls) and len(obj), the host's (pybind11's own spellings,
// which argument-dependent lookup finds for our object types anyway)
using py::isinstance;
using py::len;


// The host's answers to the questions Python code asks of any object.
bool truthy(handle obj);
inline bool is_none(handle obj) { return obj.ptr() == Py_None; }
std::string text_of(handle obj);   // str(obj), as a C++ text: never for a message
str repr_of(handle obj);           // repr(obj), as a Python text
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

namespace detail {
// The interpreter's own unpacking into `count` targets; a tuple of them.
object unpack_through_host(handle iterable, std::size_t count);
}  // namespace detail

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

// `a == b` and `a > b` as the host answers them: the comparison's own
// result, which need not be a bool (NumPy answers an array of them);
// `truthy` tests it as an `if` does.
object eq(handle a, handle b);
object gt(handle a, handle b);
object lt(handle a, handle b);

// A parameter declared `str name` as compiled modules declare it: exactly a
// str, or None; anything else is refused with the text such modules give,
// TypeError "Argument 'name' has incorrect type (expected str, got int)".
void require_declared_str(handle value, const char* parameter);

// del obj.name
void del_attr(handle obj, handle name);

// getattr(obj, name, None), for a name spelled `"x"_n`.
object getattr_or_none(handle obj, handle name);

// [a, b, ...]
list make_list(std::initializer_list<handle> items);

// getattr(obj, name, fallback): only AttributeError falls back.
object getattr_or(handle obj, handle name, handle fallback);

namespace detail {
// A null result whose pending error is an instance of `exception_type`
// leaves no error and an empty object; any other error travels on.
object steal_unless_raised(PyObject* result, handle exception_type);
}  // namespace detail

// str(obj), as a Python text (text_of answers a C++ one)
str str_of(handle obj);

// format(obj), what an f-string's `{obj}` makes
str formatted(handle obj);

// a + b + ... of texts (at most 16), made as the interpreter joins an
// f-string's parts: no C++ string between (every part must be a str).
str concat(std::initializer_list<handle> texts);

// `try: obj.name(*args, **keywords)` with `except exception_type: pass`:
// the call's result, or an empty object when it raised such an error (then
// cleared, as the except clause leaves it); any other error travels on. For
// ordinary paths where a failure is an answer: no C++ exception is thrown
// for an error that is caught anyway.
template <typename... A>
object call_method_except(handle exception_type, handle obj, handle name, const A&... args) {
    return detail::steal_unless_raised(detail::vectorcall_method(obj, name, args...), exception_type);
}


}  // namespace qx
