// dorv.utils.threading_: a parallel map over a thread pool whose results come
// out as a lazy sequence, in the order in which they complete.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// An error of an item task that is not an ordinary one (the host's exit and
// interrupt signals): it is put on the result queue wrapped in this record,
// so that the consumer, which otherwise would wait for that element without
// end, raises it.
struct ItemFailure : native_object {
    object error;
};

handle ItemFailureType;
handle SimpleQueue;

object item_failure(handle err) {
    object owner;
    ItemFailure* failure = native_class<ItemFailure>::allocate(ItemFailureType, owner);
    failure->error = borrow(err);
    return owner;
}

void put(handle q, handle item) { steal(PyObject_CallMethodOneArg(q.ptr(), interned("put").ptr(), item.ptr())); }

// def wrap_fn(f, q): def inner(val): ...
object wrap_fn(object f, object q) {
    return function("inner", {"val"}, [f, q](handle val) {
        object result;
        try {
            result = steal(PyObject_CallOneArg(f.ptr(), val.ptr()));
        } catch (error& e) {
            object raised = exception_of(e);
            if (matches(e, PyExc_Exception)) {
                put(q, raised);
                return;
            }
            put(q, item_failure(raised));
            throw;  // into the pool's record of this task, as before
        }
        put(q, result);
    });
}

// def submit(executor, wrapped_fn, items): submits one task per item; the count.
object make_submit() {
    return function("submit", {"executor", "wrapped_fn", "items"}, [](handle executor, handle wrapped_fn, handle items) {
        object submit_item = executor.attr("submit");
        object it = iterate(items);
        long ret = 0;
        for (object item = next_item(it); item; item = next_item(it)) {
            call(submit_item, wrapped_fn, item);
            ++ret;
        }
        return int_(ret);
    });
}

// The consumer loop, extract_output(output_queue, submit_future), inside the
// pool's scope: however the sequence ends, the pool is shut down first.
generator async_map_body(object module, object input, object fn, object cancel_token) {
    // The result queue is the host's unbounded FIFO in its lock-free-in-C
    // form: nobody but this loop sees it, and nothing waits on task marks,
    // which would only add lock traffic per element.
    object output = borrow(SimpleQueue)();
    object f = wrap_fn(fn, output);
    object executor = module.attr("ThreadPoolExecutor")();
    context pool(executor);
    try {
        object map_future = executor.attr("submit")(make_submit(), executor, f, input);

        object Empty = module.attr("Empty");
        object get = output.attr("get");
        object is_set = cancel_token.attr("is_set");  // a token of none fails here, at the first pass
        object done = map_future.attr("done");
        object wait_at_most = py::float_(0.5);
        long num_yielded = 0;
        long num_submitted = -1;  // unknown until the submit step is seen done
        for (;;) {
            if (truthy(steal(PyObject_CallNoArgs(is_set.ptr())))) break;
            if (num_submitted < 0 && truthy(steal(PyObject_CallNoArgs(done.ptr())))) {
                num_submitted = map_future.attr("result")().cast<long>();
            }
            if (num_submitted >= 0 && num_submitted == num_yielded) break;

            object cur;
            try {
                cur = steal(PyObject_CallFunctionObjArgs(get.ptr(), Py_True, wait_at_most.ptr(), nullptr));  // get(True, 0.5)
            } catch (error& e) {
                if (matches(e, Empty)) continue;
                throw;
            }
            if (PyObject_TypeCheck(cur.ptr(), reinterpret_cast<PyTypeObject*>(ItemFailureType.ptr()))) {
                raise(native_cast<ItemFailure>(cur)->error);
            }
            if (PyObject_IsInstance(cur.ptr(), PyExc_Exception) == 1) raise(cur);
            co_yield std::move(cur);
            ++num_yielded;
        }
    } catch (...) {
        pool.fail();
    }
    pool.close();
}

}  // namespace

QX_MODULE(threading_) {
    m.from_import("concurrent.futures", "ThreadPoolExecutor");
    m.from_import("concurrent.futures", "Future");
    object Event = m.from_import("threading", "Event");
    m.from_import("queue", "Queue");
    m.from_import("queue", "Empty");
    SimpleQueue = keep_alive(import_from("queue", "SimpleQueue"));
    object Callable = m.from_import("typing", "Callable");
    m.from_import("typing", "Iterable");
    m.from_import("typing", "Iterator");
    object TypeVar = m.from_import("typing", "TypeVar");

    object InputType = TypeVar("T");
    object OutputType = TypeVar("U");
    m.set("InputType", InputType);
    m.set("OutputType", OutputType);
    m.set("FnType", Callable[py::make_tuple(py::list(py::make_tuple(InputType)), OutputType)]);

    ItemFailureType = keep_alive(native_class<ItemFailure>(m, "_ItemFailure").field("error", &ItemFailure::error).create(m));
    py::delattr(m.ptr(), "_ItemFailure");

    // Shared by every call that passes no token; nothing sets it.
    object default_token = Event();
    handle module = m.ptr();
    m.def("async_map", {"input", "fn", arg("cancel_token") = default_token},
          [module](object input, object fn, object cancel_token) {
              return async_map_body(borrow(module), input, fn, cancel_token);
          });
}
