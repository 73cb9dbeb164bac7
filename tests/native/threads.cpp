// Test module for qx/threads.hpp: host threads with native targets, daemon
// loops that call into Python for ever, and leading arguments bound in front.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// threading.Thread(target=target, daemon=True, name=name), started: a
// thread of the host with a native target.
object start_daemon_thread(handle target, const char* name) {
    object thread = call(import_from("threading", "Thread"), "target"_kw = target, "daemon"_kw = bool_(true),
                         "name"_kw = str(name));
    call_method(thread, "start"_n);
    return thread;
}

}  // namespace

QX_MODULE(qx_threads) {
    m.def("start_daemon", {"fn"}, [](object fn) {
        return start_daemon_thread(closure("run", {}, [fn]() { call(fn); }), "qx_threads");
    });
    // A daemon thread that calls fn(arg) for ever, as a sampler loop does.
    m.def("start_daemon_loop", {"fn", "arg"}, [](object fn, object arg) {
        return start_daemon_thread(closure("run", {}, [fn, arg]() {
            for (;;) daemon_call(fn, {arg});
        }), "qx_threads-loop");
    });
    m.def("curry", {"fn", "first"}, [](handle fn, handle first) { return bind_front(fn, first, "inner"); });
}
