// Lazy sequences with the whole behaviour of a Python generator, written as
// C++20 coroutines:
//
//     qx::generator count_up(long limit) {        // parameters by value: the frame owns them
//         for (long i = 0; i < limit; ++i) {
//             object sent = co_yield int_(i);        // None, or what send() passed
//         }
//     }
//     ...
//     m.def("count_up", {"limit"}, [](long limit) { return count_up(limit); });
//
// A native function whose body returns the `qx::generator` is a generator
// function (see functions.hpp); `as_python_generator` makes the Python object
// by hand.
//
// Nothing runs before the first pull. `send`, `throw` and `close` work as on a
// Python generator: `throw` and `close` raise the error (GeneratorExit for
// close) at the `co_yield` where the body waits, so its `catch` blocks and
// destructors run; a body that yields again after GeneratorExit makes close
// raise RuntimeError; a StopIteration escaping the body becomes RuntimeError.
// Dropping an unfinished sequence closes it (also from the garbage
// collector). Errors reach the consumer as the very objects raised.
// `inspect.getgeneratorstate` reads it as it reads a Python generator:
// `gi_running`, `gi_suspended`, `gi_frame` (a frame of `gi_code`, None once
// the sequence has ended or closed), `gi_code` (its generator function's)
// and `gi_yieldfrom` (None: the body delegates to nothing the interpreter
// drives).
//
// Coroutine lambdas must not capture: captures live in the lambda, not in
// the frame. Write the body as a function taking its state by value: the
// garbage collector sees the parameters (`object` and its kin), not the
// locals.
#pragma once

#include "qx/errors.hpp"

#include <coroutine>
#include <exception>
#include <type_traits>
#include <vector>

namespace qx {

class generator {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct yield_awaiter {
        promise_type& promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(handle_type) const noexcept {}
        object await_resume() const {
            if (promise.thrown_in) {
                std::exception_ptr thrown = std::move(promise.thrown_in);
                promise.thrown_in = nullptr;
                std::rethrow_exception(thrown);
            }
            // None stays for the next plain pull; anything else was sent
            // and is the body's alone.
            if (promise.sent.ptr() == Py_None) return promise.sent;
            return std::move(promise.sent);
        }
    };

    struct promise_type {
        // The value of the last co_yield, a reference owned until the
        // resumer takes it: a bare pointer, so that handing each element on
        // costs no release of an emptied holder.
        PyObject* yielded = nullptr;
        object sent;
        std::exception_ptr thrown_in;  // raised at the suspension point on resume
        std::exception_ptr failure;    // escaped the body
        // The body's parameters that own references: the garbage collector
        // sees them through the sequence, so a cycle through a sequence's
        // state is found and collected (and the sequence closed).
        std::vector<const object*> owned;

        promise_type() = default;
        ~promise_type() { Py_XDECREF(yielded); }
        promise_type(const promise_type&) = delete;
        promise_type& operator=(const promise_type&) = delete;
        template <typename... Params>
        explicit promise_type(Params&... params) {
            (note(params), ...);
        }
        template <typename T>
        void note(T& param) {
            if constexpr (std::is_base_of_v<object, std::remove_cv_t<T>>) owned.push_back(&param);
        }

        generator get_return_object() { return generator(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        yield_awaiter yield_value(object value) {
            Py_XDECREF(yielded);
            yielded = value.release().ptr();
            return yield_awaiter{*this};
        }
        void return_void() const noexcept {}
        void unhandled_exception() noexcept { failure = std::current_exception(); }
    };

    generator(generator&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    generator& operator=(generator&&) = delete;
    generator(const generator&) = delete;
    ~generator() {
        if (frame_) frame_.destroy();
    }

    handle_type release() { return std::exchange(frame_, {}); }

private:
    explicit generator(handle_type frame) : frame_(frame) {}
    handle_type frame_;
};

// The Python object that drives a coroutine body: `__name__` and
// `__qualname__` are those of the generator function it stands for. Made in
// the body of a native function, it takes that function's code as `gi_code`
// and, unless given, its `__qualname__` when the names agree.
object as_python_generator(generator body, const char* name, const char* qualname = nullptr);

}  // namespace qx
