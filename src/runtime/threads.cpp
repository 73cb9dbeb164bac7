#include "qx/threads.hpp"

namespace qx {

object start_thread(std::function<void()> target, bool daemon, const char* name) {
    object run = function("run", {}, [target = std::move(target)]() { target(); });
    object threading = import("threading");
    dict options;
    options["target"] = run;
    options["daemon"] = bool_(daemon);
    if (name != nullptr) options["name"] = str(name);
    object thread = threading.attr("Thread")(**options);
    thread.attr("start")();
    return thread;
}

object daemon_call(handle fn, std::initializer_list<handle> args) {
    constexpr std::size_t most = 8;
    if (args.size() > most) throw std::logic_error("daemon_call takes at most 8 arguments");
    // Plain pointers only: nothing in this frame owns a reference that an
    // unwind at interpreter exit would release.
    PyObject* argv[most];
    std::size_t n = 0;
    for (handle a : args) argv[n++] = a.ptr();
    PyObject* result = nullptr;
    try {
        result = PyObject_Vectorcall(fn.ptr(), argv, n, nullptr);
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        park_thread_at_exit();
    }
#endif
    return steal(result);
}

object daemon_call(handle fn, const tuple& args, const dict& kwargs) {
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        park_thread_at_exit();
    }
#endif
    return steal(result);
}

}  // namespace qx
