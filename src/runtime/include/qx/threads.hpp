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
//         set_attr(self, "cpu_usage"_n, daemon_call(attr(self, "_get_cpu_usage"_n)));
//         daemon_call(sleep, {interval});
//     }
#pragma once

#include "qx/objects.hpp"

#include <initializer_list>

namespace qx {

// fn(*args), positional arguments only (at most 8).
object daemon_call(handle fn, std::initializer_list<handle> args = {});

// fn(*leading, *args, **kwargs), for calls of any size: a job with the
// arguments its caller gave.
object daemon_call(handle fn, std::initializer_list<handle> leading, const tuple& args, const dict& kwargs);

}  // namespace qx
