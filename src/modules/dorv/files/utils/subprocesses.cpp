// dorv.files.utils.subprocesses: the back end's cancellation error and two
// lazy sequences that honour a cancel token: one passes another sequence
// through, the other reads a child process's output line by line.
//
// Unlike a bare `with Popen(...)`, whose exit waits for the child without
// end, the line reader's release gives a child that ignores the terminate
// request a bounded time and then kills it.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

handle TimeoutExpired;  // kept from the load: a release may run late in the interpreter's exit

// Seconds the line reader waits for the child after asking it to terminate
// at the end of its output.
constexpr double TERMINATE_WAIT = 15.0;
// Seconds a release gives a child to end once its output pipe is closed;
// one that is still running then is killed, so no release waits without end.
constexpr double RELEASE_WAIT = 5.0;

// cancel_token is not None and cancel_token.is_set(). The bound `is_set` is
// looked up at the sequence's first test and kept for the rest of it: one
// lookup per sequence, not per element (bench/bench_concurrency.py).
bool canceled(handle cancel_token, object& is_set) {
    if (is_none(cancel_token)) return false;
    if (!is_set) is_set = attr(cancel_token, "is_set"_n);
    return truthy(call(is_set));
}

[[noreturn]] void raise_canceled() { raise(call(global("CanceledError"_n))); }

generator cancelable_sequence(object seq, object cancel_token) {
    held<object> it = iterate(seq);
    // The token cannot change during the sequence: without one, each element
    // is only passed on (bench/bench_concurrency.py).
    if (is_none(cancel_token)) {
        for (object x = next_item(it); x; x = next_item(it)) co_yield std::move(x);
        co_return;
    }
    held<object> is_set;
    for (object x = next_item(it); x; x = next_item(it)) {
        if (canceled(cancel_token, is_set)) raise_canceled();
        co_yield std::move(x);
    }
}

// The child's release: close our end of its output, give it a bounded time
// to end, then kill it. Popen's own exit (which waits) follows.
void release_child(handle p) {
    object out = attr(p, "stdout"_n);
    if (!is_none(out)) call_method(out, "close"_n);
    if (!is_none(call_method(p, "poll"_n))) return;
    try {
        call_method(p, "wait"_n, "timeout"_kw = float_(RELEASE_WAIT));
    } catch (error& e) {
        if (!matches(e, TimeoutExpired)) throw;
        call_method(p, "kill"_n);
        call_method(p, "wait"_n);
    }
}

generator run_and_terminate(object cancel_token, tuple args, dict popen_kwargs) {
    held<dict> kwargs;
    set_item(kwargs, "bufsize"_n, int_(1));
    set_item(kwargs, "stdout"_n, global("PIPE"_n));
    set_item(kwargs, "universal_newlines"_n, bool_(true));
    spread_into(kwargs, popen_kwargs);

    held<object> p = call_unpacked(global("Popen"_n), args, kwargs);
    context proc(p);
    try {
        try {
            held<object> it = iterate(attr(p, "stdout"_n));
            held<object> is_set;
            for (object line = next_item(it); line; line = next_item(it)) {
                if (canceled(cancel_token, is_set)) raise_canceled();
                co_yield std::move(line);
            }
        } catch (error& e) {
            // Cancelled, a read that failed, or the consumer let go.
            handling scope(e);
            call_method(p, "terminate"_n);
            throw;
        }
        call_method(p, "terminate"_n);
        call_method(p, "wait"_n, "timeout"_kw = float_(TERMINATE_WAIT));
        object returncode = attr(p, "returncode"_n);
        if (!equal(returncode, int_(0))) raise(call(global("CalledProcessError"_n), returncode, attr(p, "args"_n)));
    } catch (error& e) {
        {
            handling scope(e);
            release_child(p);
        }
        proc.fail();
    }
    release_child(p);
    proc.close();
}

}  // namespace

QX_MODULE(subprocesses) {
    m.from_import("subprocess", "Popen");
    m.from_import("subprocess", "PIPE");
    m.from_import("subprocess", "CalledProcessError");
    TimeoutExpired = keep_alive(import_from("subprocess", "TimeoutExpired"));

    class_builder(m, "CanceledError", {PyExc_Exception}).create_in_module();

    m.def("cancelable_sequence", {"seq", "cancel_token"}, cancelable_sequence);
    m.def("run_and_terminate", {"cancel_token", "*args", "**popen_kwargs"}, run_and_terminate);
}
