// Threads of the host's `threading` module with native targets. The target
// runs holding the interpreter lock, as any Python thread does; an error that
// escapes it ends that thread only and goes to `threading.excepthook`, which
// writes it to the standard error stream.
//
// A daemon thread may still be running when the interpreter exits. The
// interpreter ends such a thread when it next asks for the lock, by unwinding
// its stack; native frames that release Python objects on the way would do so
// without the lock. Native code that loops on a daemon thread makes its calls
// into Python through `daemon_call`: a thread ended inside such a call waits
// there, untouched, until the process is gone.
//
//     for (;;) {
//         self.attr("cpu_usage") = daemon_call(self.attr("_get_cpu_usage"));
//         daemon_call(sleep, {interval});
//     }
#pragma once

#include "qx/functions.hpp"

#include <initializer_list>

namespace qx {

// fn(*args), positional arguments only (at most 8).
object daemon_call(handle fn, std::initializer_list<handle> args = {});

// fn(*leading, *args, **kwargs), for calls of any size: a job with the
// arguments its caller gave.
object daemon_call(handle fn, std::initializer_list<handle> leading, const tuple& args, const dict& kwargs);

// def <name>(*args, **kwargs): return fn(first, *args, **kwargs), made while
// the body of the function that defines it runs, whose `__qualname__` it
// extends as a nested `def` does ("curry.<locals>.inner"). A call hands its own arguments and keyword names
// on, with `first` in front, as the interpreter passes them: no tuple or dict
// is built. Jobs and callbacks on daemon threads may call it, as they may
// call `daemon_call`.
// (A template only so that a module which never binds makes no closure site.)
template <typename Site = struct front_binding>
object bind_front(handle fn, handle first, const char* name,
                  const std::source_location& where = std::source_location::current()) {
    (void)detail::closure_site<Site>::noted;
    return detail::make_front_binding(name, fn, first, where);
}

}  // namespace qx
