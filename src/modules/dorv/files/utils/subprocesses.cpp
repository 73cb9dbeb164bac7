// dorv.files.utils.subprocesses: the back end's cancellation error and two
// lazy sequences that honour a cancel token: one passes another sequence
// through, the other reads a child process's output line by line.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

handle CanceledError;
handle TimeoutExpired;  // kept from the load: a release may run late in the interpreter's exit

// Seconds the line reader waits for the child after asking it to terminate
// at the end of its output.
constexpr double TERMINATE_WAIT = 15.0;
// Seconds a release gives a child to end once its output pipe is closed;
// one that is still running then is killed, so no release waits without end.
constexpr double RELEASE_WAIT = 5.0;

// The token's is_set, looked up once per sequence; none for no token.
object is_set_of(handle cancel_token) {
    return cancel_token.is_none() ? object() : cancel_token.attr("is_set");
}

bool canceled(const object& is_set) { return is_set && truthy(steal(PyObject_CallNoArgs(is_set.ptr()))); }

[[noreturn]] void raise_canceled() { raise(CanceledError, tuple()); }

generator cancelable_body(object seq, object cancel_token) {
    object it = iterate(seq);
    object is_set;
    for (object x = next_item(it); x; x = next_item(it)) {
        if (!is_set && !cancel_token.is_none()) is_set = is_set_of(cancel_token);
        if (canceled(is_set)) raise_canceled();
        co_yield std::move(x);
    }
}

// The child's release: close our end of its output, give it a bounded time
// to end, then kill it. Popen's own exit (which waits) follows.
void release_child(handle p) {
    object out = p.attr("stdout");
    if (!out.is_none()) out.attr("close")();
    if (!p.attr("poll")().is_none()) return;
    try {
        p.attr("wait")(py::arg("timeout") = RELEASE_WAIT);
    } catch (error& e) {
        if (!matches(e, TimeoutExpired)) throw;
        p.attr("kill")();
        p.attr("wait")();
    }
}

generator run_and_terminate_body(object module, object cancel_token, tuple args, dict popen_kwargs) {
    dict kwargs;
    kwargs["bufsize"] = int_(1);
    kwargs["stdout"] = module.attr("PIPE");
    kwargs["universal_newlines"] = bool_(true);
    for (auto item : popen_kwargs) kwargs[item.first] = item.second;

    object p = module.attr("Popen")(*args, **kwargs);
    context proc(p);
    try {
        try {
            object it = iterate(p.attr("stdout"));
            object is_set;
            for (object line = next_item(it); line; line = next_item(it)) {
                if (!is_set && !cancel_token.is_none()) is_set = is_set_of(cancel_token);
                if (canceled(is_set)) raise_canceled();
                co_yield std::move(line);
            }
        } catch (...) {
            // Cancelled, a read that failed, or the consumer let go.
            handling scope(current_error());
            p.attr("terminate")();
            throw;
        }
        p.attr("terminate")();
        p.attr("wait")(py::arg("timeout") = TERMINATE_WAIT);
        object returncode = p.attr("returncode");
        if (!equal(returncode, int_(0))) {
            raise(module.attr("CalledProcessError"), py::make_tuple(returncode, p.attr("args")));
        }
    } catch (...) {
        {
            handling scope(current_error());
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

    CanceledError = keep_alive(class_builder(m, "CanceledError", {PyExc_Exception}).create_in_module());

    m.def("cancelable_sequence", {"seq", "cancel_token"}, [](object seq, object cancel_token) {
        return cancelable_body(seq, cancel_token);
    });

    handle module = m.ptr();
    m.def("run_and_terminate", {"cancel_token", "*args", "**popen_kwargs"},
          [module](object cancel_token, tuple args, dict popen_kwargs) {
              return run_and_terminate_body(borrow(module), cancel_token, args, popen_kwargs);
          });
}
