// Context-manager blocks with the rules of the `with` statement: `__enter__`
// and `__exit__` are looked up on the manager's type; the block's error goes
// to `__exit__` (while it is the error being handled), and a true answer
// swallows it; a clean end calls `__exit__(None, None, None)`.
//
//     qx::with(open_file, [&](handle file) { ... });
//
// Inside a coroutine, where a lambda cannot hold a `co_yield`, the block is
// spelled out:
//
//     qx::context proc(popen);
//     try { ... co_yield line; ... } catch (...) { proc.fail(); }   // rethrows unless swallowed
//     proc.close();
//
// An open block in a lazy sequence's body is seen by the garbage collector
// through the sequence (see generators.hpp).
#pragma once

#include "qx/errors.hpp"
#include "qx/generators.hpp"

#include <type_traits>

namespace qx {

class context {
public:
    // Enters the manager.
    explicit context(handle manager);
    ~context();
    context(const context&) = delete;
    context& operator=(const context&) = delete;

    // What `__enter__` returned: the `as` target.
    const object& value() const { return value_; }

    // Inside a `catch`: hands the in-flight error to `__exit__`; rethrows it
    // unless `__exit__` answered true.
    void fail();

    // The block ended without an error.
    void close();

private:
    // exit_(manager_, ...) when `__exit__` is a plain function or method
    // descriptor found on the type (no bound method is made for it); a bare
    // exit_(...) when manager_ is empty. Held: a block open in a suspended
    // sequence's body keeps its manager visible to the collector.
    held<object> exit_;
    held<object> manager_;
    held<object> value_;
    bool open_ = true;

    // The new reference `__exit__` answered, or null when it raised.
    PyObject* call_exit(PyObject* type, PyObject* value, PyObject* trace);
};

template <typename Body>
auto with(handle manager, Body&& body) -> decltype(body(object())) {
    using result = decltype(body(object()));
    context block(manager);
    if constexpr (std::is_void_v<result>) {
        try {
            body(block.value());
        } catch (...) {
            block.fail();
            return;
        }
        block.close();
    } else {
        try {
            result value = body(block.value());
            block.close();
            return value;
        } catch (...) {
            block.fail();
            // Swallowed: the block produced nothing.
            if constexpr (std::is_base_of_v<object, result>) {
                return result(none());
            } else {
                return result();
            }
        }
    }
}

}  // namespace qx
