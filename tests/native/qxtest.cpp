// A test-only module that exercises the runtime directly, so that a fault
// shows where it lies.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Yields 0..limit-1; records in `log` what the body saw.
generator count_up(object limit, object log) {
    try {
        for (long i = 0; i < limit.cast<long>(); ++i) {
            object sent = co_yield int_(i);
            if (!sent.is_none()) log.attr("append")(py::make_tuple("sent", sent));
        }
        log.attr("append")("exhausted");
    } catch (error& e) {
        log.attr("append")(py::make_tuple("caught", e.type()));
        throw;
    }
}

generator yield_after_exit() {
    for (;;) {
        try {
            co_yield none();
        } catch (error&) {
        }
    }
}

generator raise_stop_iteration() {
    co_yield none();
    raise(PyExc_StopIteration, "inner");
}

// Pulls from `manager` inside a with block, yielding each item.
generator yield_in_context(object manager, object items) {
    context block(manager);
    try {
        for (auto item : items) co_yield borrow(item);
    } catch (...) {
        block.fail();
    }
    block.close();
}

// Calls each of `fns` in turn and yields what it returns: Python code that
// runs inside the body.
generator call_each(object fns) {
    for (auto fn : fns) co_yield borrow(fn)();
}

// Yields a closure made in the body.
generator closures_in_body() { co_yield closure("step", {}, []() {}); }

// A helper that the body of a native function calls.
object make_inner() { return closure("inner", {}, []() {}); }

// threading.Thread(target=target, daemon=True, name=name), started: a
// thread of the host with a native target.
object start_daemon_thread(handle target, const char* name) {
    object thread = import("threading").attr("Thread")(py::arg("target") = target, py::arg("daemon") = true,
                                                        py::arg("name") = name);
    thread.attr("start")();
    return thread;
}

// Countdown.__next__: self._n - 1 down to 0, then the end.
object countdown_next(handle self) {
    object n = self.attr("_n");
    if (!truthy(n)) return object();
    object next = n - int_(1);
    self.attr("_n") = next;
    return next;
}

}  // namespace

QX_MODULE(qxtest) {
    m.def("count_up", {"limit", "log"}, [](object limit, object log) { return count_up(limit, log); });
    // Made by hand, as before generator functions were declared by their body.
    m.def("yield_after_exit", {}, []() { return as_python_generator(yield_after_exit(), "yield_after_exit"); });
    m.def("raise_stop_iteration", {}, []() { return raise_stop_iteration(); });
    m.def("yield_in_context", {"manager", "items"},
          [](object manager, object items) { return yield_in_context(manager, items); });
    m.def("call_each", {"fns"}, [](object fns) { return call_each(fns); });
    m.def("closures_in_body", {}, []() { return closures_in_body(); });
    m.def("nested_in_helper", {}, []() { return make_inner(); });
    m.def("curry", {"fn", "first"}, [](handle fn, handle first) { return bind_front(fn, first, "inner"); });

    m.def("signature_demo", {"a", arg("b") = int_(2), "*args", "c", arg("d") = none(), "**kwargs"},
          [](object a, object b, tuple args, object c, object d, dict kwargs) {
              return py::make_tuple(a, b, args, c, d, kwargs);
          }, "Returns what it was given.");
    m.def("keyword_only", {"a", "*", "b"}, [](object a, object b) { return py::make_tuple(a, b); });

    // with manager as value: body(value); the body's result or None when swallowed.
    m.def("run_with", {"manager", "body"}, [](object manager, object body) {
        return with(manager, [&](handle value) { return body(value); });
    });

    m.def("raise_as", {"exc_type", "message"}, [](handle exc_type, std::string message) { raise(exc_type, message); });

    // Calls fn(); on an ordinary error returns ("caught", err) with the error
    // being handled while `on_error(err)` runs; anything else passes through.
    m.def("catch_ordinary", {"fn", "on_error"}, [](object fn, object on_error) -> object {
        try {
            return py::make_tuple("returned", fn());
        } catch (error& e) {
            if (!matches(e, PyExc_Exception)) throw;
            handling scope(e);
            on_error(e.value());
            return py::make_tuple("caught", e.value());
        }
    });

    // Calls fn() and raises its error again, unchanged.
    m.def("reraise", {"fn"}, [](object fn) {
        try {
            fn();
        } catch (error&) {
            throw;
        }
    });

    // Calls fn(); on an error answers (exception_of(err), sys.exc_info() while it is handled).
    m.def("caught_with_trace", {"fn"}, [](object fn) -> object {
        try {
            fn();
            return none();
        } catch (error& e) {
            object exc = exception_of(e);
            handling scope(e);
            return py::make_tuple(exc, import("sys").attr("exc_info")());
        }
    });

    class_builder(m, "Countdown", {}, "Counts down from n, exclusive.")
        .def("__init__", {"self", "n"}, [](handle self, object n) { self.attr("_n") = n; })
        .def("__iter__", {"self"}, [](handle self) { return borrow(self); })
        .def_next<countdown_next>()
        .create_in_module();

    m.def("make_adder", {"n"}, [](object n) {
        return function("add", {"x"}, [n](object x) { return n + x; });
    });

    m.def("start_daemon", {"fn"}, [](object fn) {
        return start_daemon_thread(closure("run", {}, [fn]() { fn(); }), "qxtest");
    });
    // A daemon thread that calls fn(arg) for ever, as a sampler loop does.
    m.def("start_daemon_loop", {"fn", "arg"}, [](object fn, object arg) {
        return start_daemon_thread(closure("run", {}, [fn, arg]() {
            for (;;) daemon_call(fn, {arg});
        }), "qxtest-loop");
    });

    class_builder(m, "Failure", {PyExc_Exception}, "An error class with its own initialiser.")
        .def("__init__", {"self", "code", arg("detail") = str("")}, [](handle self, object code, object detail) {
            borrow(PyExc_Exception).attr("__init__")(self, code);
            self.attr("code") = code;
            self.attr("detail") = detail;
        })
        .create_in_module();

    class_builder(m, "Widget", {}, "A plain class.")
        .member("KIND", str("widget"))
        .def("__init__", {"self", "size"}, [](handle self, object size) { self.attr("_size") = size; })
        .property("size", [](handle self) { return self.attr("_size"); })
        .def_staticmethod("make", {"size"}, [](object size) { return size; })
        .def("closure", {"self"}, [](handle) { return closure("inner", {}, []() {}); })
        .create_in_module();

    // fn(*args, **kwargs) with the host's unpacking.
    m.def("call_unpacked", {"fn", "args", "kwargs"},
          [](handle fn, handle args, handle kwargs) { return call_unpacked(fn, args, kwargs); });
}
