// dorv.files.utils.procs: runs a function on the main thread of a process:
// directly when the caller is on its process's main thread, else on the main
// thread of a child process, whose result or error (with its stack trace)
// comes back to the caller.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Seconds between the checks, while the item is awaited, that the child is
// still alive.
constexpr double ITEM_POLL = 0.1;

bool is_main_thread() {
    object threading = import("threading");
    return equal(threading.attr("current_thread")().attr("ident"), threading.attr("main_thread")().attr("ident"));
}

// p.join(), then p.exitcode. Another thread's Process.start() reaps finished
// children as it goes; when it reaps ours at the moment we join, join returns
// before the exit code is recorded, so the code is awaited a little longer.
object exit_code(handle p) {
    p.attr("join")();
    object code = p.attr("exitcode");
    for (int i = 0; code.is_none() && i < 200; ++i) {
        p.attr("join")(py::float_(0.05));
        code = p.attr("exitcode");
    }
    return code;
}

[[noreturn]] void ended_without_item(handle p) {
    raise(PyExc_Exception, "Internal Error: the child process ended with exit code " + text_of(exit_code(p)) +
                               " without sending a result.");
}

// q.get(), except that a child that has ended without putting its item ends
// the wait with an error instead of leaving it without end.
object take_item(handle q, handle p) {
    object Empty = import_from("queue", "Empty");
    for (;;) {
        bool ended = !truthy(p.attr("is_alive")());
        try {
            // Once the child has ended, whatever it put is already in the pipe.
            return ended ? q.attr("get_nowait")() : q.attr("get")(py::arg("timeout") = ITEM_POLL);
        } catch (error& e) {
            if (matches(e, PyExc_EOFError) || matches(e, PyExc_OSError)) {
                // The pipe's end: the child has gone with its item unsent, or
                // only half written.
                handling scope(e);
                ended_without_item(p);
            }
            if (!matches(e, Empty)) throw;
            if (ended) ended_without_item(p);
        }
    }
}

// This process only reads the queue: once the child has its own copy of the
// write end, ours is closed, so that a child that dies half-way through its
// item leaves the read at the end of the pipe rather than waiting for ever.
void close_write_end(handle q) {
    object writer = getattr_or_none(q, "_writer");
    if (!writer.is_none()) writer.attr("close")();
}

}  // namespace

QX_MODULE(procs) {
    m.from_import("multiprocessing", "Queue");
    m.from_import("multiprocessing", "Process");
    m.from_import("six", "reraise");
    m.from_import("tblib", "pickling_support").attr("install")();
    m.import_module("pickle");
    m.import_module("sys");

    handle module = m.ptr();
    m.def("run_on_main_thread", {"fn", "*args", "**kwargs"}, [module](object fn, tuple args, dict kwargs) -> object {
        if (truthy(module.attr("_is_main_thread")())) return fn(*args, **kwargs);

        object q = module.attr("Queue")();
        object p = module.attr("Process")(py::arg("target") = module.attr("pass_through"),
                                          py::arg("args") = py::make_tuple(q, fn, args, kwargs));
        p.attr("start")();
        close_write_end(q);
        object pickled = take_item(q, p);
        object code = exit_code(p);
        object ret = module.attr("pickle").attr("loads")(pickled);
        if (!equal(code, int_(0))) {
            if (py::hasattr(ret, "__iter__")) {
                module.attr("reraise")(*ret);
            }
            raise(PyExc_Exception, "Internal Error: expected an exception but received " + text_of(ret) + ".");
        }
        return ret;
    });

    m.def("_is_main_thread", {}, []() { return is_main_thread(); });

    m.def("pass_through", {"q", "fn", "args", "kwargs"}, [module](handle q, handle fn, handle args, handle kwargs) {
        object ret;
        int rc = 0;
        try {
            ret = call_unpacked(fn, args, kwargs);
        } catch (...) {
            error err = current_error();
            handling scope(err);
            ret = module.attr("sys").attr("exc_info")();
            rc = 1;
        }
        q.attr("put")(module.attr("pickle").attr("dumps")(ret));
        module.attr("sys").attr("exit")(rc);
    });
}
