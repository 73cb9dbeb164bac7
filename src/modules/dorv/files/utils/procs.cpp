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
    object threading = import("threading"_n);
    return equal(attr(call_method(threading, "current_thread"_n), "ident"_n),
                 attr(call_method(threading, "main_thread"_n), "ident"_n));
}

// p.join(), then p.exitcode. Another thread's Process.start() reaps finished
// children as it goes; when it reaps ours at the moment we join, join returns
// before the exit code is recorded, so the code is awaited a little longer.
object exit_code(handle p) {
    call_method(p, "join"_n);
    object code = attr(p, "exitcode"_n);
    for (int i = 0; is_none(code) && i < 200; ++i) {
        call_method(p, "join"_n, float_(0.05));
        code = attr(p, "exitcode"_n);
    }
    return code;
}

[[noreturn]] void ended_without_item(handle p) {
    raise(PyExc_Exception, concat({"Internal Error: the child process ended with exit code "_n, str_of(exit_code(p)),
                                   " without sending a result."_n}));
}

// q.get(), except that a child that has ended without putting its item ends
// the wait with an error instead of leaving it without end.
object take_item(handle q, handle p) {
    object Empty = import_from("queue", "Empty");
    for (;;) {
        bool ended = !truthy(call_method(p, "is_alive"_n));
        try {
            // Once the child has ended, whatever it put is already in the pipe.
            return ended ? call_method(q, "get_nowait"_n) : call_method(q, "get"_n, "timeout"_kw = float_(ITEM_POLL));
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
    object writer = getattr_or_none(q, "_writer"_n);
    if (!is_none(writer)) call_method(writer, "close"_n);
}

object run_on_main_thread(handle fn, tuple args, dict kwargs) {
    if (truthy(call(global("_is_main_thread"_n)))) return call_unpacked(fn, args, kwargs);

    object q = call(global("Queue"_n));
    object p = call(global("Process"_n), "target"_kw = global("pass_through"_n),
                    "args"_kw = make_tuple(q, fn, args, kwargs));
    call_method(p, "start"_n);
    close_write_end(q);
    object pickled = take_item(q, p);
    object code = exit_code(p);
    object ret = call_method(global("pickle"_n), "loads"_n, pickled);
    if (!equal(code, int_(0))) {
        if (has_attr(ret, "__iter__"_n)) call_unpacked(global("reraise"_n), ret, dict());
        raise(PyExc_Exception, concat({"Internal Error: expected an exception but received "_n, str_of(ret), "."_n}));
    }
    return ret;
}

void pass_through(handle q, handle fn, handle args, handle kwargs) {
    object ret;
    int rc = 0;
    try {
        ret = call_unpacked(fn, args, kwargs);
    } catch (error& err) {
        handling scope(err);
        ret = call_method(global("sys"_n), "exc_info"_n);
        rc = 1;
    }
    call_method(q, "put"_n, call_method(global("pickle"_n), "dumps"_n, ret));
    call_method(global("sys"_n), "exit"_n, int_(rc));
}

}  // namespace

QX_MODULE(procs) {
    m.from_import("multiprocessing", "Queue");
    m.from_import("multiprocessing", "Process");
    m.from_import("six", "reraise");
    call_method(m.from_import("tblib", "pickling_support"), "install"_n);
    m.import_module("pickle");
    m.import_module("sys");

    m.def("run_on_main_thread", {"fn", "*args", "**kwargs"}, run_on_main_thread);
    m.def("_is_main_thread", {}, is_main_thread);
    m.def("pass_through", {"q", "fn", "args", "kwargs"}, pass_through);
}
