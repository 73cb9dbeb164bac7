// Lazy sequences with the whole behaviour of a Python generator, written as
// C++20 coroutines:
//
//     qx::generator count_up(long limit) {        // parameters by value: the frame owns them
//         held<object> log = call(global("make_log"_n));   // a local the collector sees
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
// destructors run; `throw` makes the error as the interpreter does, so an
// error from making it (an `__init__` that raises) is what reaches the body;
// a body that yields again after GeneratorExit makes close raise
// RuntimeError; a StopIteration escaping the body becomes RuntimeError.
// Dropping an unfinished sequence closes it (also from the garbage
// collector). Errors reach the consumer as the very objects raised.
// `inspect.getgeneratorstate` reads it as it reads a Python generator:
// `gi_running`, `gi_suspended`, `gi_frame` (a frame of `gi_code`, None once
// the sequence has ended or closed; its `clear()` closes a suspended
// sequence and refuses, as the host does, while the body runs), `gi_code`
// (its generator function's) and `gi_yieldfrom` (None: the body delegates
// to nothing the interpreter drives).
//
// The garbage collector sees what the body holds while it waits, as it sees
// a Python generator's frame: its parameters (`object` and its kin), the
// locals declared `held<...>`, and every `context` block open in it. A cycle
// through any of them is found; the collector closes the sequence first (so
// its `catch` blocks and destructors run, the managers exit), then lets the
// rest go. A plain `object` local is invisible to it, and so is what a
// range-for over a Python object keeps (its iterator, the current item): a
// cycle through one is never collected. Across a `co_yield`, hold them in
// `held` locals and pull with `next_item`. Each registered slot owns the
// reference it holds (or none), so the collector never counts a reference
// twice.
//
// A thread that the interpreter ends at exit (the forced unwind of a daemon
// thread, see threads.hpp) stops in the call into Python where it meets it
// (see unwinding.hpp), as it stops in a Python frame: the body
// releases nothing without the lock. One that reaches the body's edge all
// the same goes on out of it: nothing in the sequence catches it.
//
// Coroutine lambdas must not capture: captures live in the lambda, not in
// the frame. Write the body as a function taking its state by value.
#pragma once

#include "qx/errors.hpp"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <vector>

namespace qx {

namespace detail {

// The references a native object holds in C++ members the interpreter cannot
// see: a suspended body's parameters, `held` locals and open `context`
// blocks, or a closure's `held` captures. Each slot owns the reference it
// holds (or none), so that visiting it counts that reference once.
class body_slots {
public:
    void hold(object* slot) { slots_.push_back(slot); }
    // Locals go in the reverse order of their making; the search from the
    // back costs one comparison then.
    void let_go(object* slot) noexcept {
        auto found = std::find(slots_.rbegin(), slots_.rend(), slot);
        if (found != slots_.rend()) slots_.erase(std::next(found).base());
    }
    const std::vector<object*>& slots() const noexcept { return slots_; }

private:
    std::vector<object*> slots_;
};

// Where a `held` made on this thread registers: the slots of the body that
// runs, or of the closure being made (null outside both).
body_slots* running_body() noexcept;
// Makes `slots` the place of registration and hands back the one before.
body_slots* swap_running_body(body_slots* slots) noexcept;

}  // namespace detail

// An `object` that the garbage collector sees through the native object that
// holds it: a local of a sequence's body that lives across a `co_yield`
// (`held<object> it = iterate(seq);`), or a closure's capture
// (`closure("inner", {...}, [f = held(f)](...) {...})`). It registers with
// the body that runs, or the closure being made, as it is made (a copy or a
// move too), and leaves as it goes; made elsewhere it is a plain object.
template <typename T = object>
class held : public T {
public:
    held() : held(T()) {}
    held(T value) : T(std::move(value)), owner_(detail::running_body()) {  // NOLINT: reads as the object
        if (owner_ != nullptr) owner_->hold(this);
    }
    held(const held& other) : held(static_cast<const T&>(other)) {}
    held(held&& other) noexcept : T(std::move(static_cast<T&>(other))), owner_(detail::running_body()) {
        if (owner_ != nullptr) owner_->hold(this);
    }
    ~held() {
        if (owner_ != nullptr) owner_->let_go(this);
    }
    held& operator=(const held& other) {
        static_cast<T&>(*this) = static_cast<const T&>(other);
        return *this;
    }
    held& operator=(T value) {
        static_cast<T&>(*this) = std::move(value);
        return *this;
    }

private:
    detail::body_slots* owner_;
};

template <typename T>
held(T) -> held<T>;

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
        // What the body holds that owns references: the garbage collector
        // sees them through the sequence, so a cycle through a sequence's
        // state is found and collected (and the sequence closed).
        detail::body_slots owned;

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
            using U = std::remove_cv_t<T>;
            if constexpr (std::is_base_of_v<object, U>) owned.hold(const_cast<U*>(&param));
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
        // A forced unwind (the thread ended at interpreter exit) goes on
        // out of the body: caught and kept, it would abort the process.
        void unhandled_exception() {
#if defined(__GLIBCXX__)
            try {
                throw;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
#else
            failure = std::current_exception();
#endif
        }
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
