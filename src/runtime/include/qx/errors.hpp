// Python errors in C++: raising the host's exception types with exact texts,
// catching by type, raising the very same error again, and making an error
// the one "being handled" so that the interpreter chains and logs it as an
// `except` block would.
//
// A Python error travels through C++ as `qx::error` (pybind11's
// `error_already_set`): it carries the exception object with its trace, and
// `throw;` inside a handler re-raises that same object.
#pragma once

#include "qx/objects.hpp"
#include "qx/unwinding.hpp"

#include <string>

namespace qx {

using error = py::error_already_set;

// raise type(message), for a message of fixed text
[[noreturn]] void raise(handle exception_type, const char* message);
[[noreturn]] void raise(handle exception_type, const std::string& message);
// raise type(message), for a message made from Python values (concat,
// formatted, str_of, repr_of): no C++ text between, so every str passes.
[[noreturn]] void raise(handle exception_type, const str& message);
// raise type(*args)
[[noreturn]] void raise(handle exception_type, const tuple& args);
// raise instance (or class)
[[noreturn]] void raise(handle exception);

// isinstance(err, exception_type): `Exception` catches every ordinary error
// and leaves SystemExit, KeyboardInterrupt and GeneratorExit alone.
bool matches(const error& err, handle exception_type);

namespace detail {

// Whether this module's calls note the native function whose body runs (see
// functions.hpp), which costs a look-up of the thread's slot per call. Set
// as the module's shared library loads by every place that needs to know
// that function: code that makes closures (named after it) and code that
// catches errors (whose trace then shows it, as an `except` block's does).
extern bool notes_running;
template <typename Site>
struct running_site {
    static inline const bool noted = (notes_running = true);
};

object exception_object(const error& err);

}  // namespace detail

// The exception object itself, its `__traceback__` the trace it was caught
// with (as `except E as e:` leaves it): the entries of the calls it left,
// then one for the native function that caught it.
template <typename Site = struct catch_site>
object exception_of(const error& err) {
    (void)detail::running_site<Site>::noted;
    return detail::exception_object(err);
}

// Marks an error as the one being handled for the life of the scope, like the
// body of `except E as e:`. Inside it, `sys.exc_info()` answers the error,
// `logger.exception` writes its trace, and an error raised there gets it as
// its `__context__`.
class handling {
public:
    template <typename Site = struct catch_site>
    explicit handling(const error& err) : handling(err, nullptr) {
        (void)detail::running_site<Site>::noted;
    }
    ~handling();
    handling(const handling&) = delete;
    handling& operator=(const handling&) = delete;

private:
    handling(const error& err, std::nullptr_t);
    PyObject* previous_;
};

// Makes `err` the pending Python error again (it stays usable: the same
// error may be restored more than once).
void restore(const error& err) noexcept;

// Inside a `catch (...)`: the in-flight exception as a Python error (a C++
// exception becomes the Python error it stands for).
error current_error();

// Converts whatever a native body threw into the pending Python error; used
// at every boundary where C++ returns to the interpreter.
void set_error_from_current_exception() noexcept;

// Runs `body` at a boundary back to the interpreter: nullptr with the error
// set when it throws. Inlined: it costs nothing until something is thrown.
template <typename Body>
[[gnu::always_inline]] inline PyObject* guarded(Body&& body) noexcept {
    try {
        return unwind_boundary(body);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace qx
