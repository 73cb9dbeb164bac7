// Test module for qx/generators.hpp: lazy sequences declared by their body,
// one made by hand, and bodies that run Python code or hold a with block.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Yields 0..limit-1; records in `log` what the body saw.
generator count_up(object limit, object log) {
    try {
        for (long i = 0; i < limit.cast<long>(); ++i) {
            object sent = co_yield int_(i);
            if (!is_none(sent)) call_method(log, "append"_n, make_tuple("sent", sent));
        }
        call_method(log, "append"_n, str("exhausted"));
    } catch (error& e) {
        call_method(log, "append"_n, make_tuple("caught", e.type()));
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

// Pulls from `items` inside a with block of `manager`, yielding each item.
// The iterator is a local the collector sees (a range-for would keep the
// current item where it cannot).
generator yield_in_context(object manager, object items) {
    context block(manager);
    try {
        held<object> it = iterate(items);
        for (object item = next_item(it); item; item = next_item(it)) co_yield std::move(item);
    } catch (...) {
        block.fail();
    }
    block.close();
}

// Calls each of `fns` in turn and yields what it returns: Python code that
// runs inside the body.
generator call_each(object fns) {
    for (handle fn : fns) co_yield call(fn);
}

// Yields what it pulls from `items`, its iterator made in the body.
generator pass_through(object items) {
    held<object> it = iterate(items);
    for (object item = next_item(it); item; item = next_item(it)) co_yield std::move(item);
}

}  // namespace

QX_MODULE(qx_generators) {
    m.def("count_up", {"limit", "log"}, [](object limit, object log) { return count_up(limit, log); });
    // Made by hand, as before generator functions were declared by their body.
    m.def("yield_after_exit", {}, []() { return as_python_generator(yield_after_exit(), "yield_after_exit"); });
    m.def("raise_stop_iteration", {}, []() { return raise_stop_iteration(); });
    m.def("yield_in_context", {"manager", "items"},
          [](object manager, object items) { return yield_in_context(manager, items); });
    m.def("call_each", {"fns"}, [](object fns) { return call_each(fns); });
    m.def("pass_through", {"items"}, [](object items) { return pass_through(items); });
    // def keep(value): def kept(): return value; return kept
    m.def("keep", {"value"}, [](object value) { return closure("kept", {}, [value = held(value)]() { return value; }); });
}
