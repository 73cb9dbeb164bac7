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

object daemon_call(handle fn, std::initializer_list<handle> leading, const tuple& args, const dict& kwargs) {
    const auto lead = static_cast<Py_ssize_t>(leading.size());
    const Py_ssize_t rest = PyTuple_GET_SIZE(args.ptr());
    tuple all = steal(PyTuple_New(lead + rest));
    Py_ssize_t i = 0;
    for (handle a : leading) PyTuple_SET_ITEM(all.ptr(), i++, Py_NewRef(a.ptr()));
    for (Py_ssize_t k = 0; k < rest; ++k) PyTuple_SET_ITEM(all.ptr(), i++, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), k)));
    // From here on the frame holds only what an unwind at exit may leave be.
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(fn.ptr(), all.ptr(), kwargs.ptr());
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        park_thread_at_exit();
    }
#endif
    return steal(result);
}

object bind_front(handle fn, handle first, const char* name, const char* qualname) {
    object target = borrow(fn);
    object leading = borrow(first);
    object bound = closure(name, {"*args", "**kwargs"}, [target, leading](tuple args, dict kwargs) -> object {
        return daemon_call(target, {leading}, args, kwargs);
    });
    set_qualname(bound, qualname);
    return bound;
}

}  // namespace qx
