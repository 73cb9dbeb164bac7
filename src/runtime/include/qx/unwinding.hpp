// A thread that the interpreter ends at exit: where native code meets the
// forced unwind, so that no native frame releases Python objects without
// the lock.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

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

}  // namespace qx
