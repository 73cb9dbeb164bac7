// Native functions that every Python tool takes for Python functions.
//
// A function is declared once with its parameters, in Python's own notation:
//
//     qx::function("put", {"self", "key", "value"}, [](handle self, handle key, handle value) {...});
//     qx::function("__init__", {"self", arg("max_size") = none()}, ...);
//     qx::function("enqueue", {"name", "*args", "**kwargs"}, [](handle name, tuple args, dict kwargs) {...});
//     qx::function("f", {"a", "*", arg("b") = int_(1)}, ...);      // b is keyword-only
//
// The one declaration drives both the binding of a call and the function's
// `inspect.signature`. The result has `__name__`, `__qualname__`,
// `__module__`, `__doc__`, a writable `__dict__`, binds as a method, serves
// as classmethod, staticmethod and property getter, can be weakly referenced,
// and is pickled by reference like a module-level Python function. A call
// that does not bind is answered with CPython's own TypeError text, produced
// by a plain Python function of the same signature: its twin. The twin's code
// object is the function's `__code__`, so that `inspect` and `typing` read a
// native function as they read one compiled from Python: `__code__`,
// `__defaults__`, `__kwdefaults__`, `__annotations__`, `__globals__` (the
// module's namespace) and `__closure__` (None: captures live in C++).
//
// The body is any C++ callable taking one argument per parameter (`handle`,
// `object`, a typed object such as `tuple` or `dict` for `*args` and
// `**kwargs`, or a C++ type pybind11 can convert) and returning `object`,
// `void` (None) or a convertible C++ value. Captures make closures: nested
// functions built per call keep their own state.
//
// A body that returns a `qx::generator` declares a generator function, as a
// `def` with `yield` does: `inspect.isgeneratorfunction` answers true, and a
// call hands back the lazy sequence, named after the function:
//
//     m.def("count_up", {"limit"}, [](long limit) { return count_up(limit); });
#pragma once

#include "qx/compat.hpp"
#include "qx/errors.hpp"
#include "qx/generators.hpp"

#include <initializer_list>
#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx {

enum class param_kind { positional_or_keyword, var_positional, keyword_only, var_keyword, keyword_only_marker };

// One declared parameter. A plain text names a positional-or-keyword
// parameter; "*name" and "**name" the variadic ones; a lone "*" starts the
// keyword-only parameters.
class param {
public:
    param(const char* spelling);  // NOLINT: implicit by design, reads like Python
    // arg("x") = default_value
    param operator=(object default_value) const;

    // Points into the spelling, which names spell as literals: it lives as
    // long as the program.
    const char* name() const { return name_; }
    param_kind kind() const { return kind_; }
    const object& default_value() const { return default_; }
    bool has_default() const { return static_cast<bool>(default_); }

private:
    const char* name_;
    param_kind kind_ = param_kind::positional_or_keyword;
    object default_;
};

inline param arg(const char* name) { return param(name); }

using param_list = std::initializer_list<param>;

namespace detail {

// The body as the call sees it: the function itself and one borrowed
// reference per parameter, in declaration order (the keyword-only marker
// takes no slot), handed over in registers through one plain pointer call.
// Owns the callable it runs, and the record of its `held` captures, which
// the collector sees through the function.
class native_body {
public:
    using run_type = object (*)(void* callable, PyObject* self, PyObject* const* slots);
    using drop_type = void (*)(void* callable);

    native_body(run_type run, void* callable, drop_type drop, std::unique_ptr<body_slots> captures = {}) noexcept
        : run_(run), callable_(callable), drop_(drop), captures_(std::move(captures)) {}
    native_body(native_body&& other) noexcept
        : run_(other.run_),
          callable_(std::exchange(other.callable_, nullptr)),
          drop_(other.drop_),
          captures_(std::move(other.captures_)) {}
    native_body& operator=(native_body&&) = delete;
    ~native_body() {
        // The captures leave their record as the callable goes.
        if (callable_ != nullptr) drop_(callable_);
    }

    object operator()(PyObject* self, PyObject* const* slots) const { return run_(callable_, self, slots); }

    // The `held` captures (null for a callable that captures nothing).
    body_slots* captures() const noexcept { return captures_.get(); }

private:
    run_type run_;
    void* callable_;
    drop_type drop_;
    std::unique_ptr<body_slots> captures_;
};

// Makes a closure's callable with its `held` captures registered in `record`.
template <typename Callable, typename F>
Callable* make_capturing(F&& body, body_slots* record) {
    struct registering {
        body_slots* outer;
        ~registering() { swap_running_body(outer); }
    } scope{swap_running_body(record)};
    return new Callable(std::forward<F>(body));
}

// `where` is the declaration in the module's source: tracebacks and profiles
// name its file and line, as they name a `def`'s.
object make_function(const char* name, std::vector<param> params, native_body body, const char* doc,
                     const std::source_location& where, bool twin_on_need = false, bool generator_function = false);

// The native function whose body runs on this thread, or whose lazy
// sequence's body does (borrowed; null outside any): the declaration that
// closures and lazy sequences made now are nested in.
PyObject* running_function() noexcept;
// Makes `fn` the running function (while a lazy sequence's body runs) and
// hands back the one before.
PyObject* swap_running_function(PyObject* fn) noexcept;

// Closures are named after the running function: a module that makes them
// notes it (see errors.hpp).
template <typename Site>
using closure_site = running_site<Site>;

// Gives the pending error a traceback entry for the native function `fn`
// (its qualname, and the file and line of its declaration), as the
// interpreter adds one for each Python frame an error leaves.
void add_trace_entry(PyObject* fn) noexcept;

// What runs on this thread: the native function whose body runs (or whose
// lazy sequence's body does), and the slots where the `held` locals and
// `context` blocks made now register (see generators.hpp). One thread-local
// for both, so that a step of a lazy sequence, which sets both (the body's
// elements are the hottest loop there is), finds its address once: each
// module has its own, as each has its own functions.
struct running_state {
    PyObject* function = nullptr;
    body_slots* body = nullptr;
};
extern constinit thread_local running_state running_now;

// A lazy sequence's body reports each resumption to profile and trace
// functions as a Python generator's frame does: `resumed` (only while
// `observed()`) reports the call and hands back the frame to report the
// suspension on, or null with the error set when a hook failed;
// `suspended` reports the return, with what was yielded, and releases it.
//
// `observed` costs one load until a profile or trace function is first set
// in the process (`hooks_possible`, shared by all modules, is set then and
// stays set). From then on it asks the interpreter's own test of whether
// this thread has one set, false while one of them runs (compat.hpp).
extern int* hooks_possible;
inline bool observed() noexcept { return *hooks_possible != 0 && compat::tracing_on(PyThreadState_Get()); }

PyObject* resumed(PyObject* fn) noexcept;
void suspended(PyObject* frame, PyObject* yielded) noexcept;

// Whether `trace` (borrowed) starts with an entry for the native function
// running on this thread.
bool starts_in_running(PyObject* trace) noexcept;

// The trace `trace` (borrowed, may be null or None) with an entry in front for
// the native function running on this thread, unless it has one there
// already: a new reference, or null for no trace at all.
PyObject* trace_in_running(PyObject* trace) noexcept;

// The lazy sequence that a call of the generator function `fn` returns.
object sequence_of(handle fn, generator body);

// `fn.__qualname__` and `fn.__code__` of a native function.
handle qualname_of(handle fn);
object code_of(handle fn);

// The code object of `def <name>(): yield`, for a lazy sequence made by hand
// outside a generator function of that name.
object generator_code(const char* name);

// def <name>(*args, **kwargs): return fn(first, *args, **kwargs), forwarding
// the call's own argument vector.
object make_front_binding(const char* name, handle fn, handle first, const std::source_location& where);

template <typename T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <typename T>
T from_slot(PyObject* slot) {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, handle>) {
        return handle(slot);
    } else if constexpr (std::is_base_of_v<object, U>) {
        return py::reinterpret_borrow<U>(slot);
    } else {
        return py::cast<U>(handle(slot));
    }
}

template <typename R>
object to_object(R&& value) {
    using U = std::remove_cv_t<std::remove_reference_t<R>>;
    if constexpr (std::is_base_of_v<object, U>) {
        return object(std::forward<R>(value));
    } else if constexpr (std::is_same_v<U, handle>) {
        return borrow(value);
    } else if constexpr (std::is_convertible_v<U, object>) {  // attribute and item accessors
        return object(std::forward<R>(value));
    } else {
        return py::cast(std::forward<R>(value));
    }
}

template <typename F, std::size_t... I>
object invoke(F& body, [[maybe_unused]] PyObject* self, PyObject* const* slots, std::index_sequence<I...>) {
    using traits = callable_traits<std::decay_t<F>>;
    using result = typename traits::result;
    if constexpr (std::is_void_v<result>) {
        body(from_slot<std::tuple_element_t<I, typename traits::args>>(slots[I])...);
        return none();
    } else if constexpr (std::is_same_v<std::remove_cv_t<result>, generator>) {
        return sequence_of(self, body(from_slot<std::tuple_element_t<I, typename traits::args>>(slots[I])...));
    } else {
        return to_object(body(from_slot<std::tuple_element_t<I, typename traits::args>>(slots[I])...));
    }
}

std::size_t slot_count(param_list params);

template <typename F>
object make_native(const char* name, param_list params, F&& body, const char* doc, const std::source_location& where,
                   bool twin_on_need) {
    using traits = callable_traits<std::decay_t<F>>;
    if (traits::arity != slot_count(params)) {
        throw std::logic_error(std::string("native function ") + name + ": body arity does not match its parameters");
    }
    using callable = std::decay_t<F>;
    std::unique_ptr<body_slots> captures;
    callable* made;
    if constexpr (std::is_empty_v<callable> || std::is_pointer_v<callable>) {
        made = new callable(std::forward<F>(body));
    } else {
        captures = std::make_unique<body_slots>();
        made = make_capturing<callable>(std::forward<F>(body), captures.get());
        if (captures->slots().empty()) captures.reset();
    }
    native_body wrapped(
        [](void* fn, PyObject* self, PyObject* const* slots) {
            return invoke(*static_cast<callable*>(fn), self, slots, std::make_index_sequence<traits::arity>{});
        },
        made, [](void* fn) { delete static_cast<callable*>(fn); }, std::move(captures));
    constexpr bool lazy = std::is_same_v<std::remove_cv_t<typename traits::result>, generator>;
    return make_function(name, std::vector<param>(params), std::move(wrapped), doc, where, twin_on_need, lazy);
}

}  // namespace detail

template <typename F>
object function(const char* name, param_list params, F&& body, const char* doc = nullptr,
                const std::source_location& where = std::source_location::current()) {
    return detail::make_native(name, params, std::forward<F>(body), doc, where, false);
}

// The same, for the functions a call makes afresh each time (closures
// handed on, thread targets): the Python twin that words argument errors
// and answers `inspect.signature` is made only when one of them is needed.
// Made while a native function's body runs (also in a helper that body
// calls, or in the body of its lazy sequence), a closure is named as a
// nested `def` is: "<enclosing __qualname__>.<locals>.<name>".
template <typename F>
object closure(const char* name, param_list params, F&& body, const char* doc = nullptr,
               const std::source_location& where = std::source_location::current()) {
    // Naming the site's static flag makes this module note the running
    // function from the moment it loads: only modules that make closures
    // pay that look-up on every call (see `running_site`, errors.hpp).
    (void)detail::closure_site<F>::noted;
    return detail::make_native(name, params, std::forward<F>(body), doc, where, true);
}

// def <name>(*args, **kwargs): return fn(first, *args, **kwargs), a closure
// made while the body of the function that defines it runs, whose
// `__qualname__` it extends as a nested `def` does ("curry.<locals>.inner").
// A call hands its own arguments and keyword names on, with `first` in
// front, as the interpreter passes them: no tuple or dict is built. Jobs and
// callbacks on daemon threads may call it, as they may call `daemon_call`
// (threads.hpp).
template <typename Site = struct front_binding>
object bind_front(handle fn, handle first, const char* name,
                  const std::source_location& where = std::source_location::current()) {
    // A template only so that, as for `closure`, the site's flag exists just
    // in a module that binds.
    (void)detail::closure_site<Site>::noted;
    return detail::make_front_binding(name, fn, first, where);
}

// True for the functions this runtime makes.
bool is_native_function(handle obj);

// Sets `__qualname__` (and the text of argument errors) of a native function;
// closures need it only to be named otherwise than where they are made.
void set_qualname(handle function, const std::string& qualname);

// Gives a native function the declared types of its parameters (and of its
// result under "return"), as a `def` with annotations has them: its
// `__annotations__`, and the annotations of its `inspect.signature`.
void annotate(handle function, const dict& annotations);

}  // namespace qx
